// Test support: the Halvek daemon in a process of its own (platform/testing/ProgramProcess.h), started from a
// bundle with the given environment, its log lines (standard error and output) read as they come and shown
// only when the test fails, since some tests make it log hundreds of thousands of them. The
// process is killed with SIGKILL and reaped when the object goes, and it gets SIGKILL as well should the
// starting thread end first (a test killed for taking too long), so no test leaves one behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/testing/ProgramProcess.h"

namespace halvek::testing {

using namespace std::chrono_literals;

using LogLine = platform::testing::ProgramProcess::Line;

class HalvekProcess : public platform::testing::ProgramProcess {
public:
    struct Options {
        // The bundle whose Contents/MacOS/Halvek runs.
        std::string bundle;
        // "NAME=value" entries over the inherited environment.
        std::vector<std::string> environment;
        // Runs the daemon as this user and group, without supplementary groups; the caller must be root.
        std::optional<uid_t> user;
    };

    explicit HalvekProcess(Options options);
    // What the daemon said is shown when the test has failed: it is what explains the failure.
    ~HalvekProcess();

    std::vector<std::string> texts() const;
    // The texts that the main thread of their process logged, in order.
    std::vector<std::string> mainThreadTexts() const;

    bool waitUntil(const std::function<bool(const std::vector<LogLine>&)>& predicate,
                   std::chrono::milliseconds timeout = 30s) const {
        return ProgramProcess::waitUntil(predicate, timeout);
    }
    // Waits until `text` has been logged `times` times.
    bool waitForLine(const std::string& text, long times = 1, std::chrono::milliseconds timeout = 30s) const {
        return waitForText(text, times, timeout);
    }
    bool waitForLineStarting(const std::string& prefix, std::chrono::milliseconds timeout = 30s) const {
        return waitForTextStarting(prefix, 1, timeout);
    }
};

// Position of the first line equal to `text` at or after `from`; -1 when none.
long indexOf(const std::vector<std::string>& texts, const std::string& text, long from = 0);
long countOf(const std::vector<std::string>& texts, const std::string& text);

}  // namespace halvek::testing
