// Test support: a fixture that runs `Selvane` from its bundle under a system root of the case's own, with
// the test process's XPC folder (so that clients here reach its mach service) and a flow source socket in
// that root, and clients in the test process that complete the connect-back handshake with it.
//
// The binary's environment (registered in one source file) points both processes at the local URL-status
// service; the binary lets the build folder through the peer check (BUILD_FOLDER_PEERS).
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrane/Tests/selvane-integration-tests/ExtensionProcess.h"
#include "kestrane/Tests/selvane-manager-tests/ConnectBackTesting.h"
#include "platform/installation/InstallationSettings.h"
#include "platform/json/Json.h"
#include "platform/netext/FlowSourceClient.h"
#include "platform/testing/ConnectBackTesting.h"
#include "platform/testing/TemporaryFolder.h"

namespace selvane::testing {

using namespace selvane_manager::testing;

inline constexpr const char* kMachService = VX_SELVANE_MACH_SERVICE;

// A client of the running extension, as a host library would be one.
struct TestClient : platform::testing::ConnectBackTestClient<selvane_manager::SelvaneClient> {
    TestClient() : ConnectBackTestClient(kMachService) {}

    selvane_manager::SelvaneXPCServiceProtocol& service() { return *outcomes.service(); }

    // The events received so far with this callback name, parsed.
    std::vector<platform::json::Value> events(const std::string& callbackName) const {
        std::vector<platform::json::Value> out;
        for (const std::string& text : exported->events()) {
            auto v = platform::json::parse(text);
            if (v && v->is_object() && v->value("callbackName", "") == callbackName) out.push_back(*v);
        }
        return out;
    }
    std::vector<std::string> rawEvents(const std::string& callbackName) const {
        std::vector<std::string> out;
        for (const std::string& text : exported->events())
            if (text.find("\"callbackName\":\"" + callbackName + "\"") != std::string::npos) out.push_back(text);
        return out;
    }
    bool waitForEvents(const std::string& callbackName, long count) const {
        return exported->trace->waitUntilCount(
            [callbackName](const std::string& e) {
                return e.rfind("event ", 0) == 0 &&
                       e.find("\"callbackName\":\"" + callbackName + "\"") != std::string::npos;
            },
            count);
    }
};

class RunningExtension : public ::testing::Test {
protected:
    void TearDown() override {
        for (auto& c : clients_) {
            if (auto to = c->client->connectionToExtension()) to->invalidate();
            if (auto from = c->client->connectionFromExtension()) from->invalidate();
        }
        extension_.reset();
    }

    // The extension's settings; extraEnvironment_ comes last and wins.
    std::vector<std::string> environment() const {
        std::vector<std::string> e{"VX_SYSTEM_ROOT=" + root_.path(),
                                   "VX_XPC_FOLDER=" + platform::installation::settings().xpcFolder,
                                   "VX_FLOW_SOURCE_SOCKET=" + flowSocket()};
        e.insert(e.end(), extraEnvironment_.begin(), extraEnvironment_.end());
        return e;
    }
    std::string flowSocket() const { return root_ / "flows"; }

    // Starts the extension and waits until its filter provider has started and its stored state has been
    // read for the broadcast; nothing changes the state after that until a client asks. That broadcast is
    // handed to the registry just after the read, so a client that connects at once may still get it
    // (isProviderStart tells it apart).
    // `settings` ("NAME=value") come on top of the fixture's.
    void start(const std::string& executable = extensionExecutable(), const std::vector<std::string>& settings = {}) {
        std::vector<std::string> all = environment();
        all.insert(all.end(), settings.begin(), settings.end());
        extension_ = std::make_unique<ExtensionProcess>(all, executable);
        const pid_t main = extension_->pid();
        ASSERT_TRUE(extension_->waitForLine("Starting the NEProvider"));
        ASSERT_TRUE(extension_->waitUntil([main](const std::vector<ExtensionProcess::Line>& lines) {
            pid_t provider = 0;
            for (const auto& l : lines) {
                if (l.thread == main) continue;
                if (l.text == "State Changed!")
                    provider = l.thread;
                else if (provider && l.thread == provider && l.text == "Some state already exists")
                    return true;
            }
            return false;
        }));
        ASSERT_TRUE(extension_->waitForLineStarting("Flow source: listening on "));
    }

    // The state that the filter provider's start stores when nothing else was stored.
    static bool isProviderStart(const platform::json::Value& event) {
        return event == platform::json::Value{{"callbackName", "onStateChange"},
                                              {"payload",
                                               {{"secureDataStorePath", ""},
                                                {"blockedCategories", platform::json::Value::array()},
                                                {"isFiltering", false},
                                                {"nativeServiceAvailable", true}}}};
    }

    void restart() {
        extension_->kill();
        flows_.reset();
        start();
    }

    // A client that has completed the handshake.
    TestClient& connect() {
        clients_.push_back(std::make_unique<TestClient>());
        TestClient& c = *clients_.back();
        c.outcomes.connect(*c.client);
        EXPECT_TRUE(c.outcomes.trace->waitFor("withService"));
        EXPECT_TRUE(c.exported->trace->waitFor("hello"));
        // Held before its hello was served.
        EXPECT_NE(c.client->connectionFromExtension(), nullptr);
        return c;
    }

    // The verdict of a socket flow to this host, or "no answer".
    std::string flow(const std::string& host) {
        if (!flows_) {
            std::string error;
            flows_ = platform::netext::FlowSourceClient::connect(flowSocket(), &error);
            if (!flows_) return "no connection: " + error;
        }
        platform::netext::FlowMessage message;
        message.remoteHostname = host;
        return flows_->send(message).value_or("no answer");
    }

    // The extension's resident memory now, in bytes; 0 when it cannot be read.
    long residentBytes() const {
        std::ifstream status("/proc/" + std::to_string(extension_->pid()) + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6)) * 1024;
        return 0;
    }

    platform::testing::TemporaryFolder root_{"vx-selvane"};
    std::vector<std::string> extraEnvironment_;
    std::unique_ptr<ExtensionProcess> extension_;
    std::vector<std::unique_ptr<TestClient>> clients_;
    std::optional<platform::netext::FlowSourceClient> flows_;
};

}  // namespace selvane::testing
