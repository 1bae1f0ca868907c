// libkestrane's XPC back end through its root, against a service in this process that records what it
// receives and can hold its reply to the options. The binary's Info.plist (beside it, written by the build)
// names that service.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kestrane/Sources/lib-impl/KestraneApiImpl.h"
#include "kestrane/Sources/selvane-manager/SelvaneService.h"
#include "kestrane/Tests/selvane-manager-tests/ConnectBackTesting.h"
#include "platform/log/Log.h"
#include "platform/testing/WaitUntil.h"

namespace {

using namespace std::chrono_literals;
using namespace selvane_manager;
using platform::testing::Trace;

// This is the state event the back end sends when it has no service to talk to. Events are
// compared as exact text, so the key order here is the order the library writes.
const std::string kAllFalse =
    R"({"callbackName":"onStateChange","payload":{"blockedCategories":[],"isFiltering":false,"nativeServiceAvailable":false,"secureDataStorePath":""}})";
// A one-command batch; tests count how often this exact text reaches the service.
const std::string kActivate = R"([{"commandName":"activateNativeService","payload":{}}])";

// One client's end in the service: records "initialize <json>" and "executeCommands <json>"; while
// `holdOptions` is set the reply to initialize waits for releaseOptions().
class RecordingService final : public SelvaneXPCServiceProtocol {
public:
    // holdOptions is fixed for the life of this object; the manager copies it in when a client
    // connects.
    RecordingService(std::shared_ptr<Trace> trace, bool holdOptions) : trace_(std::move(trace)), holdOptions_(holdOptions) {}

    void uuid(std::function<void(std::string)> reply) override { reply("recording"); }
    // Opens the connection back to the client's endpoint, registers the client's interface on it,
    // resumes it and sends hello, all before replying. Errors on that proxy and the hello reply
    // are ignored.
    void connectBack(platform::xpc::Endpoint endpoint, std::function<void()> reply) override {
        back_ = platform::xpc::Connection::toEndpoint(endpoint);
        ClientTable<SelvaneTag>::useAsRemote(*back_);
        back_->resume();
        ClientRemote<SelvaneTag>(back_->remoteObjectProxyWithErrorHandler([](const platform::foundation::NSError&) {})).hello([] {});
        reply();
    }
    // The trace line is added before the lock is taken, so "initialize" is recorded even when the
    // reply is then held.
    void initialize(std::string optionsJson, std::function<void()> reply) override {
        trace_->add("initialize " + optionsJson);
        std::lock_guard lock(mutex_);
        if (holdOptions_) {
            // Keeping the reply instead of calling it leaves the client waiting until
            // releaseOptions() calls it.
            held_ = std::move(reply);
        } else {
            reply();
        }
    }
    void executeCommands(std::string commandsJson, std::function<void()> reply) override {
        trace_->add("executeCommands " + commandsJson);
        reply();
    }
    // The held reply is moved out under the lock and called outside it, so mutex_ is not held
    // while the reply runs. "options replied" is traced before the reply, so it comes before any
    // executeCommands that the reply lets through. If nothing is held, only the trace line is
    // added.
    void releaseOptions() {
        std::function<void()> reply;
        {
            std::lock_guard lock(mutex_);
            reply = std::move(held_);
        }
        trace_->add("options replied");
        if (reply) reply();
    }

private:
    std::shared_ptr<Trace> trace_;
    bool holdOptions_;
    // Holding the reverse connection here keeps it alive as long as this service object.
    std::shared_ptr<platform::xpc::Connection> back_;
    std::mutex mutex_;
    std::function<void()> held_;
};

// Gives each accepted connection its own RecordingService, all writing to one shared trace. The
// connections are kept so a test can end them.
class RecordingManager final : public SelvaneXPCClientManagerProtocol {
public:
    std::shared_ptr<Trace> trace = std::make_shared<Trace>();
    bool holdOptions = false;

    // Each new connection replaces service_, so service() returns the end for the most recent
    // client.
    std::shared_ptr<SelvaneXPCServiceProtocol> createClientProxy(std::shared_ptr<platform::xpc::Connection> c) override {
        std::lock_guard lock(mutex_);
        accepted_.push_back(std::move(c));
        service_ = std::make_shared<RecordingService>(trace, holdOptions);
        return service_;
    }
    std::shared_ptr<RecordingService> service() {
        std::lock_guard lock(mutex_);
        return service_;
    }
    // Ends every connection accepted so far, as a service that goes away would.
    void closeAll() {
        std::vector<std::shared_ptr<platform::xpc::Connection>> accepted;
        {
            std::lock_guard lock(mutex_);
            // The list is swapped out under the lock and then invalidated outside it, so
            // invalidate() runs without mutex_ held. A later closeAll() ends only the connections
            // accepted after this one.
            accepted.swap(accepted_);
        }
        for (const auto& c : accepted) c->invalidate();
    }

private:
    std::mutex mutex_;
    std::vector<std::shared_ptr<platform::xpc::Connection>> accepted_;
    std::shared_ptr<RecordingService> service_;
};

class XpcBackEnd : public ::testing::Test {
protected:
    // holdOptions must be set before the listener accepts, since the manager copies it into each
    // service it creates.
    void startService(bool holdOptions = false) {
        manager_->holdOptions = holdOptions;
        service_ = std::make_shared<SelvaneService>(manager_, VX_TEST_MACH_SERVICE);
        service_->startListener();
    }
    // The library's connection is process-wide: each case ends it, and waits until the library has let go of
    // it, so that the next case starts unconnected.
    void TearDown() override {
        // Stopping the listener first means no new connection is accepted while the existing ones
        // are being ended.
        if (service_) service_->listener()->invalidate();
        manager_->closeAll();
        EXPECT_TRUE(platform::testing::waitUntil([] { return !storedProxy(); }));
    }
    // Looks at the process-wide connection; a non-null serviceImpl means the library still holds a
    // proxy to the service.
    static bool storedProxy() {
        return kestrane::lib_impl::ProcessConnection<kestrane::lib_impl::SelvaneBackEnd>::shared()
                   .clientImpl->serviceImpl() != nullptr;
    }

    // Every root gets the same options and sends its events into the shared events_ trace, so
    // events from several roots end up in one list.
    std::shared_ptr<kestrane::lib_impl::KestraneImpl> backEnd() {
        auto root = std::make_shared<kestrane::lib_impl::KestraneImpl>();
        root->initialize(R"({"currentTimestamp":42,"ownerApplicationName":"Host"})",
                         [events = events_](const std::string& e) { events->add(e); });
        return root;
    }
    // Counts the service's trace lines that begin with `start`; an empty `start` counts every
    // line.
    long received(const std::string& start) const { return manager_->trace->countStarting(start); }

    platform::log::Capture log_;
    std::shared_ptr<Trace> events_ = std::make_shared<Trace>();
    std::shared_ptr<RecordingManager> manager_ = std::make_shared<RecordingManager>();
    std::shared_ptr<SelvaneService> service_;
};

TEST_F(XpcBackEnd, TheFirstActivationSendsTheOptionsAndOnlyAfterTheirReplyTheActivation) {
    startService(true);
    auto root = backEnd();
    // initialize alone does not connect: nothing reaches the service until the first command.
    EXPECT_EQ(received(""), 0) << "initialise sends nothing";
    root->executeCommands(kActivate);
    ASSERT_TRUE(manager_->trace->waitFor(R"(initialize {"currentTimestamp":42,"ownerApplicationName":"Host"})"));
    // Held: the activation must not leave before the reply.
    EXPECT_FALSE(manager_->trace->waitForStarting("executeCommands", 1, 300ms));
    manager_->service()->releaseOptions();
    ASSERT_TRUE(manager_->trace->waitFor("executeCommands " + kActivate));
    EXPECT_TRUE(log_.waitForSystemLine("Extension executed ActivateNativeServicePayload"));
    EXPECT_EQ(manager_->trace->all(), (std::vector<std::string>{
                                          R"(initialize {"currentTimestamp":42,"ownerApplicationName":"Host"})",
                                          "options replied", "executeCommands " + kActivate}));
    auto lines = log_.systemLines();
    // The library's own log must also show initialize before the activation.
    EXPECT_LT(std::find(lines.begin(), lines.end(), "Extension executed initialize"),
              std::find(lines.begin(), lines.end(), "Extension executed ActivateNativeServicePayload"));

    // Every later activation, also one of a new back end, sends the activation alone.
    backEnd()->executeCommands(kActivate);
    // The second root reuses the live connection, so the options are not sent again, the
    // activation is sent a second time, and no state event is produced.
    EXPECT_TRUE(log_.waitForSystemLine("Extension executed ActivateNativeServicePayload on already active XPC connection"));
    EXPECT_EQ(received("initialize"), 1);
    EXPECT_EQ(received("executeCommands " + kActivate), 2);
    EXPECT_TRUE(events_->all().empty());
}

TEST_F(XpcBackEnd, CommandsBeforeTheConnectionGetTheAllFalseStateAndLaterOnesGoOneByOne) {
    startService();
    auto root = backEnd();
    // The command right behind the activation finds no proxy yet.
    root->executeCommands(R"([{"commandName":"activateNativeService","payload":{}},)"
                          R"({"commandName":"setBlockedCategories","payload":{"categories":["news"]}}])");
    ASSERT_TRUE(events_->waitFor(kAllFalse));
    ASSERT_TRUE(log_.waitForSystemLine("Extension executed ActivateNativeServicePayload"));
    // Once the connection is up, each command of a batch goes to the service as its own
    // one-command batch, in batch order.
    root->executeCommands(R"([{"commandName":"setBlockedCategories","payload":{"categories":["news","sport"]}},)"
                          R"({"commandName":"startFiltering","payload":{}},)"
                          R"({"commandName":"updateTo","payload":{"updateFilePath":"/a/b c/u.dmg"}}])");
    ASSERT_TRUE(log_.waitForSystemLine("Extension executed UpdateToPayload"));
    std::vector<std::string> commands;
    for (const auto& e : manager_->trace->all())
        if (e.rfind("executeCommands ", 0) == 0) commands.push_back(e.substr(16));
    // The library writes the commands again before sending, so the path reaches the service with
    // its slashes as \/.
    EXPECT_EQ(commands, (std::vector<std::string>{
                            kActivate,
                            R"([{"commandName":"setBlockedCategories","payload":{"categories":["news","sport"]}}])",
                            R"([{"commandName":"startFiltering","payload":{}}])",
                            R"([{"commandName":"updateTo","payload":{"updateFilePath":"\/a\/b c\/u.dmg"}}])"}));
    // Exactly one all-false event, from the first batch.
    EXPECT_EQ(events_->all(), std::vector<std::string>{kAllFalse});
}

TEST_F(XpcBackEnd, AServiceThatIsNotThereGivesTheAllFalseStateAndTheNextActivationTriesAgain) {
    // No service has been started yet, so the activation finds nothing to connect to.
    auto root = backEnd();
    root->executeCommands(kActivate);
    ASSERT_TRUE(log_.waitForSystemLine("XPC Connection Initialization Error: Extension not available"));
    ASSERT_TRUE(events_->waitFor(kAllFalse));
    // The earlier failure is not remembered: the same root's next activation connects.
    startService();
    root->executeCommands(kActivate);
    EXPECT_TRUE(manager_->trace->waitFor("executeCommands " + kActivate));
}

// A service that goes away (a crash, a restart) is reported with the all-false state and forgotten: commands
// get the all-false state and are sent nowhere until the next activation, which makes the handshake again and
// sends the options before the activation.
TEST_F(XpcBackEnd, AConnectionThatEndsIsForgottenAndTheNextActivationMakesTheHandshakeAgain) {
    startService();
    auto root = backEnd();
    root->executeCommands(kActivate);
    ASSERT_TRUE(log_.waitForSystemLine("Extension executed ActivateNativeServicePayload"));
    ASSERT_TRUE(storedProxy());

    // Ending the service's side of every connection looks to the library like the extension
    // crashing.
    manager_->closeAll();
    ASSERT_TRUE(log_.waitForSystemLine("Error on the extension side: ExtensionCrashed"));
    ASSERT_TRUE(events_->waitFor(kAllFalse));
    ASSERT_TRUE(platform::testing::waitUntil([] { return !storedProxy(); }));
    root->executeCommands(R"([{"commandName":"startFiltering","payload":{}}])");
    // A second all-false event: with no connection, startFiltering is answered locally and not
    // sent.
    ASSERT_TRUE(events_->waitFor(kAllFalse, 2));

    root->executeCommands(kActivate);
    ASSERT_TRUE(manager_->trace->waitFor("executeCommands " + kActivate, 2));
    // The options were sent twice, once for each handshake.
    EXPECT_EQ(received(R"(initialize {"currentTimestamp":42,"ownerApplicationName":"Host"})"), 2);
    EXPECT_EQ(received("executeCommands " + std::string(R"([{"commandName":"startFiltering","payload":{}}])")), 0);
    auto lines = log_.systemLines();
    // No "already active" line: the second activation built a new connection instead of reusing
    // one.
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "Extension executed ActivateNativeServicePayload on already active XPC connection"),
              0);
}

// The service would close a connection on a message above the wire's limit, which the host would see as the
// extension crashing: such a command is refused before it leaves, and the connection goes on serving.
TEST_F(XpcBackEnd, ACommandLongerThanAMessageMayBeIsRefusedWithALineAndTheConnectionStays) {
    startService();
    auto root = backEnd();
    root->executeCommands(kActivate);
    ASSERT_TRUE(log_.waitForSystemLine("Extension executed ActivateNativeServicePayload"));

    // A single category as long as the whole limit makes sure the encoded message goes over
    // kMaxMessageLength.
    const std::string huge(platform::xpc::kMaxMessageLength, 'c');
    root->executeCommands(R"([{"commandName":"setBlockedCategories","payload":{"categories":[")" + huge +
                          R"("]}},{"commandName":"startFiltering","payload":{}}])");
    // The startFiltering that follows the refused command in the same batch is still sent.
    ASSERT_TRUE(log_.waitForSystemLine("Extension executed StartFilteringPayload"));
    // The expected size is computed the way the library measures it: the one-command batch it
    // would have sent, under the executeCommands:reply: selector. That makes the number in the log
    // line predictable.
    const long length = static_cast<long>(platform::xpc::callMessageLength(
        "executeCommands:reply:",
        {R"([{"commandName":"setBlockedCategories","payload":{"categories":[")" + huge + R"("]}}])"}));
    EXPECT_TRUE(log_.waitForSystemLine("The command setBlockedCategories was not sent: its message would take " +
                                       std::to_string(length) + " bytes, above the " +
                                       std::to_string(platform::xpc::kMaxMessageLength) +
                                       " bytes that one message to the service may have"));
    EXPECT_EQ(received("executeCommands [{\"commandName\":\"setBlockedCategories\""), 0);
    EXPECT_EQ(received("executeCommands " + std::string(R"([{"commandName":"startFiltering","payload":{}}])")), 1);
    // An all-false event would mean the connection broke, and none came.
    EXPECT_TRUE(events_->all().empty()) << "no all-false state: the connection never broke";
    for (const auto& line : log_.systemLines()) EXPECT_EQ(line.rfind("Error on the extension side", 0), std::string::npos);
}

}  // namespace
