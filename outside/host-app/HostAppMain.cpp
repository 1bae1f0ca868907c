// The executable of the host application fixture (Contents/MacOS/<name>): it runs until SIGTERM or SIGINT
// ends it. While it runs, "/var/run/<name>.pid" under the system root holds its process id, so that tests
// see when `open` has started it. (The real host, which loads the libraries, comes later.)
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "outside/tools/CodeSeal.h"
#include "platform/installation/InstallationSettings.h"
#include "platform/log/Log.h"

int main(int, char** argv) {
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGINT);
    // Blocked before anything else, so an early SIGTERM is still waited for and the pid file removed.
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);

    const std::string name = std::filesystem::path(argv[0]).filename().string();
    const std::filesystem::path pidFile = platform::installation::underSystemRoot("/var/run/" + name + ".pid");
    std::error_code ec;
    std::filesystem::create_directories(pidFile.parent_path(), ec);
    std::string error;
    if (!outside::tools::writeFileAtomically(pidFile, std::to_string(::getpid()) + "\n", &error))
        platform::log::nslog("Host application " + name + ": " + error);

    int signal = 0;
    sigwait(&ending, &signal);
    std::filesystem::remove(pidFile, ec);
    return 0;
}
