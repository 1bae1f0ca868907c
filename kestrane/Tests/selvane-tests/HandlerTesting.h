// Test support for the command handler: the locations of one host application under the test system
// root, a fixture with the recording programs and the log, and a running host application.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kestrane/Sources/selvane/LibApiImpl.h"
#include "kestrane/Tests/selvane-tests/RecordingPrograms.h"
#include "outside/tools/ToolTesting.h"
#include "platform/log/Log.h"

namespace selvane::testing {

// Every location the handler uses for one owner name, spelled out independently of the code under test.
struct HostPaths {
    explicit HostPaths(const std::string& name);
    std::string name, root;
    std::string support, store, backup, bundledMonitor, temp, pending, mount, signatures;
    std::string app, daemons, deployedMonitor, plugin;
    std::string browser, extensions, installedPlugin, updatePlugin;
    std::string daemonDefinition, daemonBundle;
};

// Removes what earlier tests of this process left under the system root; the user defaults stay.
void resetSystemRoot();

// Waits that keep tests quick: the handler polls often and reopens at once.
LibApiImpl::Timing quickTiming(std::chrono::milliseconds quitTimeout = std::chrono::seconds(20));

// A program run as the test expects it: by its macOS path; `logged` runs go through the logging runner.
struct ProgramRun {
    std::string macPath;
    std::vector<std::string> arguments;
    bool logged = true;
};

// The log lines of the handler itself, without the runner's three lines per program.
std::vector<std::string> handlerLines(const platform::log::Capture& log);
std::vector<std::string> shellCommandLines(const platform::log::Capture& log);
bool contains(const std::vector<std::string>& lines, const std::string& line);

class FakesTest : public ::testing::Test {
protected:
    void SetUp() override;

    // The recorded calls and the runner's "Shell command!" lines are exactly these, in this order.
    void expectRuns(const std::vector<ProgramRun>& expected) const;
    // Waits (polling: another process writes the record) until the record holds this many calls.
    bool waitForCalls(size_t count) const;

    RecordingPrograms programs;
    platform::log::Capture log;
    std::shared_ptr<LibApiImpl> handler = std::make_shared<LibApiImpl>(quickTiming());
};

// The host application fixture's executable running from <app>/Contents/MacOS/<name>, ended when the
// object goes.
class RunningHost {
public:
    explicit RunningHost(const HostPaths& paths);
    pid_t pid() const { return guard_.pid(); }
    bool end() { return guard_.end(); }

private:
    outside::tools::testing::ProcessGuard guard_;
};

}  // namespace selvane::testing
