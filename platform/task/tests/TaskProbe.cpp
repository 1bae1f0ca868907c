// A child for the tests of the child-process runners: it shows them what it received and behaves as asked.
//   argv                 each argument, each followed by a NUL byte, on standard output
//   fail TEXT            TEXT on standard error, then exit status 1
//   flood BYTES          BYTES bytes, alternately on standard output and standard error, then "END\n"
//   fds                  its open descriptors, blank-separated, on standard output
//   signals              "blocked=N sigpipe=default|other" on standard output
//   invalid-utf8         bytes that are not UTF-8 on standard output
//   die SIGNAL           kills itself with that signal
//   touch PATH           creates PATH and exits
//   orphan PIDFILE BYTES [chatty | late MARKER]
//                        leaves a grandchild that keeps standard output open until killed (writing to it
//                        all the time when chatty; when late, waiting for SIGUSR1, then writing "late\n" to
//                        it, creating MARKER and exiting) and writes its pid to PIDFILE, then BYTES bytes
//                        "x" and "END\n" on standard output, and exits
//   wait                 runs until a signal ends it
//   service              its environment, one entry a line, then "session=yes|no" (whether it leads a
//                        session of its own) and "stdin=empty" when standard input reads nothing, on
//                        standard output, and "stderr" on standard error
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void writeAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) std::_Exit(3);
        done += static_cast<size_t>(n);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    std::string mode = argv[1];
    if (mode == "argv") {
        std::string out;
        for (int i = 2; i < argc; ++i) {
            out += argv[i];
            out += '\0';
        }
        writeAll(1, out);
        return 0;
    }
    if (mode == "service") {
        extern char** environ;
        std::string out;
        for (char** e = environ; *e; ++e) out += std::string(*e) + "\n";
        out += std::string("session=") + (::getsid(0) == ::getpid() ? "yes" : "no") + "\n";
        char c;
        if (::read(0, &c, 1) == 0) out += "stdin=empty\n";
        writeAll(1, out);
        writeAll(2, "stderr\n");
        return 0;
    }
    if (mode == "fail" && argc == 3) {
        writeAll(2, argv[2]);
        return 1;
    }
    if (mode == "flood" && argc == 3) {
        size_t left = std::strtoull(argv[2], nullptr, 10);
        const std::string outChunk(4096, 'o'), errChunk(4096, 'e');
        for (int i = 0; left > 0; ++i) {
            size_t n = left < 4096 ? left : 4096;
            writeAll(i % 2 ? 2 : 1, (i % 2 ? errChunk : outChunk).substr(0, n));
            left -= n;
        }
        writeAll(1, "END\n");
        return 0;
    }
    if (mode == "fds") {
        DIR* d = ::opendir("/proc/self/fd");
        if (!d) return 4;
        std::string out;
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.' || std::atoi(e->d_name) == ::dirfd(d)) continue;
            out += e->d_name;
            out += ' ';
        }
        ::closedir(d);
        writeAll(1, out);
        return 0;
    }
    if (mode == "signals") {
        sigset_t blocked;
        sigprocmask(SIG_BLOCK, nullptr, &blocked);
        int count = 0;
        for (int s = 1; s < 32; ++s) count += sigismember(&blocked, s);
        struct sigaction pipeAction{};
        sigaction(SIGPIPE, nullptr, &pipeAction);
        writeAll(1, "blocked=" + std::to_string(count) +
                        (pipeAction.sa_handler == SIG_DFL ? " sigpipe=default" : " sigpipe=other"));
        return 0;
    }
    if (mode == "invalid-utf8") {
        writeAll(1, "ok \xff\xfe");
        return 0;
    }
    if (mode == "die" && argc == 3) {
        ::kill(::getpid(), std::atoi(argv[2]));
        return 5;
    }
    if (mode == "touch" && argc == 3) {
        int fd = ::open(argv[2], O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) return 6;
        ::close(fd);
        return 0;
    }
    if (mode == "orphan" && (argc == 4 || (argc == 5 && std::string(argv[4]) == "chatty") ||
                             (argc == 6 && std::string(argv[4]) == "late"))) {
        bool chatty = argc == 5;
        const char* marker = argc == 6 ? argv[5] : nullptr;
        // Blocked before the fork, so that a SIGUSR1 sent as soon as PIDFILE names the grandchild waits for it.
        sigset_t go;
        sigemptyset(&go);
        sigaddset(&go, SIGUSR1);
        if (marker && sigprocmask(SIG_BLOCK, &go, nullptr) != 0) return 7;
        pid_t grandchild = ::fork();
        if (grandchild < 0) return 7;
        if (grandchild == 0) {
            if (chatty)
                for (;;) writeAll(1, "g");
            if (marker) {
                int received = 0;
                if (sigwait(&go, &received) != 0) std::_Exit(8);
                writeAll(1, "late\n");
                int fd = ::open(marker, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
                if (fd < 0) std::_Exit(6);
                ::close(fd);
                std::_Exit(0);
            }
            for (;;) ::pause();
        }
        int fd = ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return 6;
        writeAll(fd, std::to_string(grandchild));
        ::close(fd);
        size_t left = std::strtoull(argv[3], nullptr, 10);
        const std::string chunk(4096, 'x');
        while (left > 0) {
            size_t n = left < chunk.size() ? left : chunk.size();
            writeAll(1, chunk.substr(0, n));
            left -= n;
        }
        writeAll(1, "END\n");
        return 0;
    }
    if (mode == "wait") {
        for (;;) ::pause();
    }
    return 2;
}
