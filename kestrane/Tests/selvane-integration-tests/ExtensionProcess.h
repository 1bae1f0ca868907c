// Test support: the extension `Selvane` running from its bundle in a process of its own
// (platform/testing/ProgramProcess.h), its standard error read back as it comes, so that a test waits for
// a line rather than for time. Its standard output goes nowhere, as a system extension's would.
//
// The process is killed with SIGKILL and reaped when the object goes (or by kill()), so no test leaves one
// behind. Every member is safe from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/testing/ProgramProcess.h"

namespace selvane::testing {

// The executable that the build puts into the extension's bundle.
std::string extensionExecutable();

class ExtensionProcess : public platform::testing::ProgramProcess {
public:
    // Starts `executable` with the test's environment and these "NAME=value" entries on top. Throws
    // std::runtime_error when it cannot start.
    explicit ExtensionProcess(const std::vector<std::string>& environment,
                              const std::string& executable = extensionExecutable());

    // The texts of the lines that the extension's main thread logged, in order.
    std::vector<std::string> mainThreadTexts() const;
    using ProgramProcess::count;
    long count(const std::string& text) const;
    long countStarting(const std::string& start) const;

    bool waitFor(const std::function<bool(const Line&)>& predicate, long times = 1,
                 std::chrono::milliseconds timeout = kWait) const {
        return ProgramProcess::waitFor(predicate, times, timeout);
    }
    bool waitUntil(const std::function<bool(const std::vector<Line>&)>& predicate,
                   std::chrono::milliseconds timeout = kWait) const {
        return ProgramProcess::waitUntil(predicate, timeout);
    }
    bool waitForLine(const std::string& text, long times = 1, std::chrono::milliseconds timeout = kWait) const {
        return waitForText(text, times, timeout);
    }
    bool waitForLineStarting(const std::string& start, long times = 1,
                             std::chrono::milliseconds timeout = kWait) const {
        return waitForTextStarting(start, times, timeout);
    }

private:
    static constexpr std::chrono::milliseconds kWait = std::chrono::seconds(15);
};

}  // namespace selvane::testing
