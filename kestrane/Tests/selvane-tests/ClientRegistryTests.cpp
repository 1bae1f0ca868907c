// The extension's client registry behind a real SelvaneService in one process, reached by real clients
// over the XPC layer: who gets an event, what is logged for whom, and how clients leave and come back.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "kestrane/Sources/selvane-manager/SelvaneService.h"
#include "kestrane/Sources/selvane/Preferences.h"
#include "kestrane/Sources/selvane/SelvaneRegistry.h"
#include "kestrane/Sources/util/ToJson.h"
#include "kestrane/Tests/selvane-manager-tests/ConnectBackTesting.h"
#include "platform/log/Log.h"
#include "platform/testing/FullListener.h"

namespace selvane {
namespace {

using namespace selvane_manager::testing;
using platform::xpc::Connection;
using platform::xpc::Listener;
using selvane_manager::SelvaneClient;
using selvane_manager::SelvaneTag;

// The last line that the registry logs for a connection back that ended.
const std::string kGone = "It must be that the client crashed or exited before we got the change to connect back!";

// Accepts the registry's connections back and serves a recording client on them; "ended" in `ends` for
// each of them that ends.
class ServingDelegate final : public platform::xpc::ListenerDelegate {
public:
    std::shared_ptr<Trace> ends = std::make_shared<Trace>();

    explicit ServingDelegate(std::shared_ptr<RecordingClient> client) : client_(std::move(client)) {}
    bool shouldAcceptNewConnection(Listener&, const std::shared_ptr<Connection>& connection) override {
        selvane_manager::ClientTable<SelvaneTag>::exportOn(*connection, client_);
        connection->setInvalidationHandler([ends = ends] { ends->add("ended"); });
        connection->resume();
        accepted_.push_back(connection);
        return true;
    }
    ~ServingDelegate() override {
        for (auto& c : accepted_) c->invalidate();
    }

private:
    std::shared_ptr<RecordingClient> client_;
    std::vector<std::shared_ptr<Connection>> accepted_;  // only touched on the listener's thread
};

using Client = platform::testing::ConnectBackTestClient<SelvaneClient>;

class ClientRegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        static int cases = 0;
        name_ = "com.vx.registry." + std::to_string(++cases);
        service_ = std::make_shared<selvane_manager::SelvaneService>(broker_, name_);
        service_->startListener();
    }

    void TearDown() override {
        service_->listener()->invalidate();
        // Each client's connection ending ends its connection back quietly and takes it out of the
        // registry; waiting for that keeps the registry's work out of the next case when cases share a
        // process.
        for (auto& [uuid, proxy] : broker_->clients())
            if (auto c = proxy->connectionFromClient()) c->invalidate();
        EXPECT_TRUE(clientsOnceThereAre(0).empty());
        for (auto& c : clients_) {
            if (auto to = c->client->connectionToExtension()) to->invalidate();
            if (auto from = c->client->connectionFromExtension()) from->invalidate();
        }
    }

    // A client without the client library: its own connection to the service, nothing connected back yet.
    struct BareClient {
        std::shared_ptr<Connection> connection;
        selvane_manager::ServiceRemote<SelvaneTag> remote;
        std::shared_ptr<Trace> replies = std::make_shared<Trace>();

        // The uuid of the proxy that serves it; empty when none came.
        std::string uuid() {
            remote.uuid([replies = replies](std::string uuid) { replies->add(uuid); });
            return replies->waitForStarting("") ? replies->all().front() : std::string();
        }
    };
    BareClient bareClient() {
        auto connection = Connection::toMachService(name_);
        selvane_manager::ServiceTable<SelvaneTag>::useAsRemote(*connection);
        connection->resume();
        selvane_manager::ServiceRemote<SelvaneTag> remote(connection->remoteObjectProxyWithErrorHandler({}));
        return BareClient{std::move(connection), std::move(remote)};
    }

    // A client that has completed the handshake.
    Client& connectedClient(bool holdEventReplies = false) {
        clients_.push_back(std::make_unique<Client>(name_));
        Client& c = *clients_.back();
        c.exported->holdEventReplies = holdEventReplies;
        platform::log::Capture logs;
        c.outcomes.connect(*c.client);
        EXPECT_TRUE(c.outcomes.trace->waitFor("withService"));
        EXPECT_TRUE(c.exported->trace->waitFor("hello"));
        EXPECT_TRUE(logs.waitForSystemLine("Confirmed client is present!"));
        // Held before its hello was served.
        EXPECT_NE(c.client->connectionFromExtension(), nullptr);
        return c;
    }

    // Every broadcast handed to the registry so far has run: a removal of an unknown key is a barrier, and
    // the read after it waits for it.
    std::map<std::string, std::shared_ptr<SelvaneClientProxy>> drained() {
        broker_->notifyClientGone(std::make_shared<SelvaneClientProxy>(broker_, nullptr));
        return broker_->clients();
    }

    // The removal is scheduled just after the registry's log line, and nothing tells when: looks until a
    // deadline.
    std::map<std::string, std::shared_ptr<SelvaneClientProxy>> clientsOnceThereAre(std::size_t count) {
        auto deadline = std::chrono::steady_clock::now() + 10s;
        auto clients = drained();
        while (clients.size() != count && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
            clients = drained();
        }
        return clients;
    }

    // The uuid under which the registry serves the client whose listener has this endpoint.
    std::string uuidOf(const Client& c) {
        const std::string description = "endpoint \"" + c.client->endpoint().name() + "\"";
        for (auto& [uuid, proxy] : drained())
            if (auto back = proxy->connectionToClient(); back && back->peerDescription() == description) return uuid;
        ADD_FAILURE() << "no client proxy connected back to " << description;
        return "";
    }

    static std::string processed(const std::string& uuid) { return "Client " + uuid + " processed event"; }
    static std::string noProxy(const std::string& uuid) {
        return "Seems client proxy no longer exists for client: " + uuid + "!";
    }

    std::string name_;
    std::shared_ptr<SelvaneClientBroker> broker_ = SelvaneClientBroker::make();
    std::shared_ptr<selvane_manager::SelvaneService> service_;
    std::vector<std::unique_ptr<Client>> clients_;
};

TEST_F(ClientRegistryTest, AnEventWithNoClientSendsAndLogsNothing) {
    platform::log::Capture logs;
    broker_->triggerEvent(R"({"callbackName":"onStateChange"})");
    EXPECT_TRUE(drained().empty());
    // Connections that earlier cases of this process ended may still report their end meanwhile.
    for (const std::string& line : logs.systemLines()) EXPECT_EQ(line.rfind("xpc: ", 0), 0u) << line;
    EXPECT_TRUE(logs.outputLines().empty());
}

TEST_F(ClientRegistryTest, AnEventBeforeTheConnectBackIsLoggedForThatClientAndNeverReachesItLater) {
    platform::log::Capture logs;
    // A client that connects and asks for nothing but the uuid of the proxy that serves it.
    BareClient bare = bareClient();
    auto& [connection, remote, replies] = bare;
    const std::string uuid = bare.uuid();
    ASSERT_FALSE(uuid.empty());
    EXPECT_TRUE(
        std::regex_match(uuid, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
        << uuid;

    broker_->triggerEvent("early");
    ASSERT_TRUE(logs.waitForSystemLine(noProxy(uuid)));

    auto recording = std::make_shared<RecordingClient>();
    auto delegate = std::make_shared<ServingDelegate>(recording);
    auto listener = Listener::anonymous();
    listener->setDelegate(delegate);
    listener->resume();
    remote.connectBack(listener->endpoint(), [replies] { replies->add("connected back"); });
    ASSERT_TRUE(replies->waitFor("connected back"));
    ASSERT_TRUE(recording->trace->waitFor("hello"));
    EXPECT_TRUE(logs.waitForSystemLine("Confirmed client is present!"));

    broker_->triggerEvent("late");
    ASSERT_TRUE(logs.waitForSystemLine(processed(uuid)));
    EXPECT_EQ(recording->events(), std::vector<std::string>{"late"});
    connection->invalidate();
}

TEST_F(ClientRegistryTest, TwoConnectedClientsBothGetEveryEventAndEachReplyLogsItsOwnUuid) {
    Client& a = connectedClient(/*holdEventReplies=*/true);
    Client& b = connectedClient();
    const std::string uuidA = uuidOf(a), uuidB = uuidOf(b);
    ASSERT_NE(uuidA, uuidB);

    platform::log::Capture logs;
    broker_->triggerEvent("first");
    ASSERT_TRUE(logs.waitForSystemLine(processed(uuidB)));
    ASSERT_TRUE(a.exported->trace->waitFor("event first"));
    // A holds its reply: nothing may be logged under its uuid yet.
    EXPECT_EQ(logs.systemLines(), std::vector<std::string>{processed(uuidB)});
    a.exported->release();
    ASSERT_TRUE(logs.waitForSystemLine(processed(uuidA)));

    a.exported->holdEventReplies = false;
    broker_->triggerEvent("second");
    ASSERT_TRUE(logs.waitUntil([&](const std::vector<platform::log::Line>& lines) {
        long n = 0;
        for (auto& l : lines) n += l.text == processed(uuidA) || l.text == processed(uuidB);
        return n == 4;
    }));
    EXPECT_EQ(a.exported->events(), (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(b.exported->events(), (std::vector<std::string>{"first", "second"}));
}

// Events handed to the registry one after another reach every client in that order, also when they come
// faster than the clients take them.
TEST_F(ClientRegistryTest, EventsReachEachClientInTheOrderTheyWereGiven) {
    Client& a = connectedClient();
    Client& b = connectedClient();
    constexpr long kEvents = 2000;
    std::vector<std::string> sent;
    for (long i = 0; i < kEvents; ++i) {
        sent.push_back("e" + std::to_string(i));
        broker_->triggerEvent(sent.back());
    }
    for (Client* c : {&a, &b}) {
        ASSERT_TRUE(c->exported->trace->waitForStarting("event ", kEvents, 30s));
        EXPECT_EQ(c->exported->events(), sent);
    }
}

TEST_F(ClientRegistryTest, ASecondConnectOfAConnectedClientMakesNoSecondClientProxy) {
    Client& c = connectedClient();
    const std::string uuid = uuidOf(c);
    c.outcomes.connect(*c.client);
    EXPECT_EQ(c.outcomes.trace->count("withService"), 2);
    // A command through the new answer's proxy arrives after anything the connect could have sent before it.
    ASSERT_TRUE(executeAndWait(*c.outcomes.service(), "[]"));
    auto clients = drained();
    EXPECT_EQ(clients.size(), 1u);
    EXPECT_TRUE(clients.count(uuid));

    platform::log::Capture logs;
    broker_->triggerEvent("once");
    ASSERT_TRUE(logs.waitForSystemLine(processed(uuid)));
    EXPECT_EQ(c.exported->events(), std::vector<std::string>{"once"});
}

TEST_F(ClientRegistryTest, AClientWhoseConnectionBackBrokeGetsNoFurtherEventsAndASecondRemovalChangesNothing) {
    Client& a = connectedClient();
    Client& b = connectedClient();
    const std::string uuidA = uuidOf(a), uuidB = uuidOf(b);
    auto proxyA = drained().at(uuidA);

    platform::log::Capture logs;
    a.client->connectionFromExtension()->invalidate();
    ASSERT_TRUE(logs.waitForSystemLine(kGone));
    auto lines = logs.systemLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "No one is listening. Is the client running? connection cannot be established");
    auto left = clientsOnceThereAre(1);
    EXPECT_EQ(left.size(), 1u);
    EXPECT_TRUE(left.count(uuidB));

    broker_->triggerEvent("after");
    ASSERT_TRUE(logs.waitForSystemLine(processed(uuidB)));
    drained();
    EXPECT_EQ(b.exported->events(), std::vector<std::string>{"after"});
    EXPECT_TRUE(a.exported->events().empty());
    for (const std::string& l : logs.systemLines()) EXPECT_EQ(l.find(uuidA), std::string::npos) << l;

    broker_->notifyClientGone(proxyA);
    left = drained();
    EXPECT_EQ(left.size(), 1u);
    EXPECT_TRUE(left.count(uuidB));
}

TEST_F(ClientRegistryTest, AClientThatReconnectsIsServedUnderANewUuidAndItsOldEntryGoesWithItsOldConnection) {
    Client& a = connectedClient();
    const std::string oldUuid = uuidOf(a);
    auto oldBack = a.client->connectionFromExtension();
    auto backEnded = std::make_shared<Trace>();
    oldBack->setInvalidationHandler([backEnded] { backEnded->add("ended"); });

    // The service drops the client's connection: the client sees a crash, and the service ends the old
    // connection back itself, quietly.
    platform::log::Capture logs;
    drained().at(oldUuid)->connectionFromClient()->invalidate();
    ASSERT_TRUE(a.outcomes.trace->waitFor("remote crashed"));
    ASSERT_TRUE(backEnded->waitFor("ended"));
    EXPECT_TRUE(clientsOnceThereAre(0).empty());
    for (const std::string& line : logs.systemLines()) EXPECT_NE(line, kGone);

    a.outcomes.connect(*a.client);
    ASSERT_TRUE(a.outcomes.trace->waitFor("withService", 2));
    ASSERT_TRUE(a.exported->trace->waitFor("hello", 2));
    auto left = clientsOnceThereAre(1);
    ASSERT_EQ(left.size(), 1u);
    const std::string newUuid = left.begin()->first;
    EXPECT_NE(newUuid, oldUuid);

    broker_->triggerEvent("once");
    ASSERT_TRUE(logs.waitForSystemLine(processed(newUuid)));
    EXPECT_EQ(a.exported->events(), std::vector<std::string>{"once"});
}

// Clients that close their connection leave the registry whether or not they ever asked for the connection
// back, so a client cannot grow it, and no broadcast is logged for them any more: 1000 bare connections,
// 50 open at a time, and a library client that closes its connection while its listener stays.
TEST_F(ClientRegistryTest, ClientsThatCloseTheirConnectionLeaveTheRegistryWhetherOrNotTheyConnectedBack) {
    constexpr int kRounds = 20, kOpen = 50;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<BareClient> open;
        for (int i = 0; i < kOpen; ++i) {
            open.push_back(bareClient());
            ASSERT_FALSE(open.back().uuid().empty());
        }
        // Never more entries than open connections.
        EXPECT_EQ(drained().size(), static_cast<std::size_t>(kOpen));
        for (BareClient& bare : open) bare.connection->invalidate();
        ASSERT_TRUE(clientsOnceThereAre(0).empty()) << "round " << round;
    }

    Client& c = connectedClient();
    auto back = c.client->connectionFromExtension();
    auto backEnded = std::make_shared<Trace>();
    back->setInvalidationHandler([backEnded] { backEnded->add("ended"); });
    EXPECT_EQ(drained().size(), 1u);
    c.client->connectionToExtension()->invalidate();
    EXPECT_TRUE(clientsOnceThereAre(0).empty());
    EXPECT_TRUE(backEnded->waitFor("ended"));

    platform::log::Capture logs;
    broker_->triggerEvent("after");
    drained();
    for (const std::string& line : logs.systemLines()) EXPECT_EQ(line.find("Seems client proxy"), std::string::npos) << line;
}

// A client that asks for the connection back again (a retry, a client library that starts over) is served
// through the latest one. Each earlier one is ended at once: left open with nobody holding it, it would keep
// a thread and a descriptor on both sides, and its end would report the live client as gone.
TEST_F(ClientRegistryTest, ARepeatedConnectBackEndsTheEarlierConnectionsBackAndKeepsTheClient) {
    platform::log::Capture logs;
    BareClient bare = bareClient();
    auto& [connection, remote, replies] = bare;
    const std::string uuid = bare.uuid();
    ASSERT_FALSE(uuid.empty());

    auto recording = std::make_shared<RecordingClient>();
    auto delegate = std::make_shared<ServingDelegate>(recording);
    auto listener = Listener::anonymous();
    listener->setDelegate(delegate);
    listener->resume();
    const long repeats = 20;
    for (long i = 0; i < repeats; ++i)
        remote.connectBack(listener->endpoint(), [replies] { replies->add("connected back"); });
    ASSERT_TRUE(replies->waitFor("connected back", repeats));
    ASSERT_TRUE(recording->trace->waitFor("hello", repeats));
    EXPECT_TRUE(delegate->ends->waitFor("ended", repeats - 1));

    broker_->triggerEvent("once");
    ASSERT_TRUE(logs.waitForSystemLine(processed(uuid)));
    EXPECT_EQ(recording->events(), std::vector<std::string>{"once"});
    EXPECT_TRUE(drained().count(uuid));
    for (const std::string& line : logs.systemLines()) EXPECT_NE(line, kGone);
    EXPECT_EQ(delegate->ends->count("ended"), repeats - 1);
    connection->invalidate();
}

// A client whose own listener never accepts (its process hangs with a full backlog) holds up only its own
// connection back: every broadcast still reaches every other client, also one that registers meanwhile.
TEST_F(ClientRegistryTest, AClientWhoseListenerNeverAcceptsHoldsUpNoOtherClient) {
    Client& a = connectedClient();
    platform::testing::FullListener stuck;
    platform::log::Capture logs;
    BareClient bare = bareClient();
    bare.remote.connectBack(stuck.endpoint(), [] {});
    // The registry's hello to that client now waits in its connect.
    ASSERT_TRUE(platform::testing::waitUntilAThreadIsConnecting());

    broker_->triggerEvent("first");
    Client& b = connectedClient();
    broker_->triggerEvent("second");
    EXPECT_TRUE(a.exported->trace->waitFor("event second", 1, 30s));
    EXPECT_TRUE(b.exported->trace->waitFor("event second", 1, 30s));
    // They came while the connect still waited, not once its bound had let everything go on.
    EXPECT_TRUE(platform::testing::aThreadIsConnecting()) << "the broadcasts waited for the stuck connect";
    EXPECT_EQ(a.exported->events(), (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(b.exported->events(), std::vector<std::string>{"second"});

    // Refused at last, the stuck client leaves the registry.
    stuck.close();
    ASSERT_TRUE(logs.waitForSystemLine(kGone));
    EXPECT_EQ(clientsOnceThereAre(2).size(), 2u);
    bare.connection->invalidate();
}

TEST_F(ClientRegistryTest, CommandListsThatDoNotDecodeAreAnsweredAndChangeNothing) {
    Preferences::setState(kestrane_api::EventOnStateChange("/store", {"games"}, true, true));
    Preferences::setWhitelistedDomains({"shop.example.org"});
    const std::string state = kestrane::util::toJson(Preferences::state());
    Client& c = connectedClient();
    auto service = c.outcomes.service();

    const char* texts[] = {
        "",
        "not json",
        "{}",
        R"([{"commandName":"nope","payload":{}}])",
        R"([{"commandName":"setBlockedCategories","payload":{"categories":"news"}}])",
        // One bad command spoils the whole list: the good one before it does not run either.
        R"([{"commandName":"stopFiltering","payload":{}},{"commandName":"setWhitelistedDomains","payload":{}}])",
    };
    for (const char* text : texts) {
        platform::log::Capture logs;
        ASSERT_TRUE(executeAndWait(*service, text)) << text;
        long refusals = 0;
        for (const std::string& l : logs.systemLines())
            refusals += l.rfind("executeCommands: the command list could not be read, no command runs: ", 0) == 0;
        EXPECT_EQ(refusals, 1) << text;
        EXPECT_EQ(kestrane::util::toJson(Preferences::state()), state) << text;
        EXPECT_EQ(Preferences::whitelistedDomains(), std::vector<std::string>{"shop.example.org"}) << text;
    }

    // The same connection still carries a list that reads.
    ASSERT_TRUE(executeAndWait(*service, R"([{"commandName":"stopFiltering","payload":{}}])"));
    EXPECT_FALSE(Preferences::state().payload.isFiltering);
}

}  // namespace
}  // namespace selvane
