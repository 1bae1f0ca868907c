// A writer killed with SIGKILL at any moment leaves a file that holds either the last value it reported
// or the one it was writing; the loop runs the real standard defaults of a separate program.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/defaults/DomainFile.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/defaults/tests/DefaultsWriterLoop.h"
#include "platform/testing/TemporaryFolder.h"

namespace platform::defaults {
namespace {

using platform::testing::readFile;
using platform::testing::TemporaryFolder;

constexpr const char* program = VX_DEFAULTS_WRITER_LOOP;
constexpr const char* programDomain = "platform_defaults_writer_loop";

// The writer program with its standard output on a pipe; killed and reaped when it goes out of scope.
class Writer {
public:
    explicit Writer(const std::string& settingsFolder) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        output_ = fds[0];
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        // A writer whose reader is gone must die of SIGPIPE even if this process ignores it.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
        std::string setting = "VX_SETTINGS_FOLDER=" + settingsFolder;
        char* argv[] = {const_cast<char*>(program), nullptr};
        char* envp[] = {setting.data(), nullptr};
        int error = posix_spawn(&pid_, program, &actions, &attributes, argv, envp);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        ::close(fds[1]);
        if (error != 0) {
            pid_ = -1;
            throw std::runtime_error("cannot start " + std::string(program));
        }
    }
    ~Writer() {
        kill();
        ::close(output_);
    }

    // Waits for the next reported number; nullopt when the writer ended or stayed silent too long.
    std::optional<std::uint64_t> nextReport(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        for (;;) {
            auto newline = pending_.find('\n');
            if (newline != std::string::npos) {
                std::string line = pending_.substr(0, newline);
                pending_.erase(0, newline + 1);
                return std::stoull(line);
            }
            pollfd p{output_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
            char buf[4096];
            ssize_t n = ::read(output_, buf, sizeof buf);
            if (n <= 0) return std::nullopt;
            pending_.append(buf, static_cast<size_t>(n));
        }
    }

    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int output_ = -1;
    std::string pending_;
};

TEST(KilledWriter, TheFileHoldsThePreviousOrTheNextValueOfTheLoop) {
    TemporaryFolder folder;
    const std::string file = folder / (std::string(programDomain) + ".json");
    constexpr int rounds = 16;
    std::uint64_t lastSeen = 0;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Writer writer(folder.path());
        // A few whole cycles give the length of one write.
        constexpr int cycles = 4;
        std::optional<std::uint64_t> report = writer.nextReport();
        ASSERT_TRUE(report) << "the writer reported nothing";
        if (round > 0) {
            EXPECT_EQ(*report, lastSeen + 1) << "it did not go on from the stored value";
        }
        auto first = std::chrono::steady_clock::now();
        for (int i = 0; i < cycles; ++i) {
            report = writer.nextReport();
            ASSERT_TRUE(report) << "the writer stopped reporting";
        }
        auto cycle = (std::chrono::steady_clock::now() - first) / cycles;
        // Each round kills at another point of a write cycle, spread evenly over the rounds: the pause
        // chooses the moment, it waits for nothing.
        std::this_thread::sleep_for(cycle * round / rounds);
        writer.kill();
        // Everything it reported before dying: the last one is on disk, the next may be.
        while (auto later = writer.nextReport(std::chrono::seconds(5))) report = later;

        auto values = decodeValues(readFile(file));
        ASSERT_TRUE(values) << values.error();
        auto stored = values->find(writer_loop::key);
        ASSERT_NE(stored, values->end());
        auto number = writer_loop::number(stored->second);
        ASSERT_TRUE(number) << "not a whole value";
        EXPECT_TRUE(*number == *report || *number == *report + 1) << *number << " after " << *report;
        lastSeen = *number;
    }
    // The next start clears what the killed writers left half-done.
    UserDefaults reopened(programDomain, folder.path());
    EXPECT_EQ(folder.entries(), std::set<std::string>{std::string(programDomain) + ".json"});
    EXPECT_EQ(writer_loop::number(reopened.string(writer_loop::key).value_or("")), lastSeen);
}

}  // namespace
}  // namespace platform::defaults
