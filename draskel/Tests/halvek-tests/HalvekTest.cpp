/*
 * Implements the fixture. Each test gets its own system root, daemons are started with an
 * environment that points into it and are waited on until they serve, and helpers write the stored
 * state, signatures and bundle copies into that root. A global gtest environment widens the test
 * process's peer check before any test runs.
 */
#include "draskel/Tests/halvek-tests/HalvekTest.h"

#include <stdlib.h>

#include <atomic>
#include <filesystem>

#include "draskel/Sources/util/ToJson.h"
#include "platform/defaults/DomainFile.h"
#include "platform/installation/InstallationSettings.h"
#include "platform/testing/PeerTesting.h"
#include "platform/testing/TemporaryFolder.h"

namespace halvek::testing {

namespace {

// The test programs run from the build folder and the daemons of some tests from copies of the bundle in
// the test's root, neither of which an installation allows; this lets both through the test process's own
// peer check, before anything reads the installation settings. One test runs the daemon as the user
// nobody.
class AllowTheTestFolders : public ::testing::Environment {
public:
    void SetUp() override {
        constexpr uid_t nobody = 65534;
        platform::testing::allowTestPeers({platform::testing::testSystemRoot()}, {nobody});
    }
};

// Registered during static initialisation, so SetUp runs before the first test; gtest owns the
// environment object it is given.
[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new AllowTheTestFolders);

}  // namespace

void HalvekTest::SetUp() {
    // The counter keeps roots apart when the same test name runs again, for example with repeats:
    // "Name-1", then "Name-2".
    static std::atomic<int> counter{0};
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root = platform::testing::testSystemRoot() + "/" + info->name() + "-" + std::to_string(++counter);
    std::filesystem::create_directories(root);
}

std::vector<std::string> HalvekTest::environment(const std::vector<std::string>& extra) const {
    std::vector<std::string> env{
        "VX_SYSTEM_ROOT=" + root,
        "VX_XPC_FOLDER=" + platform::installation::settings().xpcFolder,
        "VX_PEER_EXECUTABLE_FOLDERS=" + std::string(VX_BINARY_DIR),
        "VX_UPDATE_SERVER_ADDRESS=https://127.0.0.1:1/sig64bit",
    };
    // The extra entries go after the defaults.
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

std::unique_ptr<HalvekProcess> HalvekTest::start(const std::vector<std::string>& extra) {
    // No user is given, so the daemon runs as the test process's user.
    return startWith(HalvekProcess::Options{kBundle, environment(extra), std::nullopt});
}

std::unique_ptr<HalvekProcess> HalvekTest::startWith(HalvekProcess::Options options) {
    auto daemon = std::make_unique<HalvekProcess>(std::move(options));
    // EXPECT rather than ASSERT: a daemon that did not start is still returned, and the test fails
    // later instead of here.
    EXPECT_TRUE(daemon->waitForLine("Waiting...")) << "the daemon did not start";
    return daemon;
}

std::unique_ptr<TestClient> HalvekTest::connectedClient() {
    auto client = std::make_unique<TestClient>(kMachService);
    // As in startWith, a client that failed to connect is still returned.
    EXPECT_TRUE(client->connectAndWait()) << "the client did not connect";
    return client;
}

void HalvekTest::storeState(bool isScanning, bool nativeServiceAvailable) const {
    // Writes the file that the daemon reads as its stored state under its launch label: key
    // "StateKey" holding the JSON text of the state event.
    platform::testing::writeFile(
        root + "/Library/Preferences/" + kLaunchLabel + ".json",
        platform::defaults::encodeValues({{"StateKey", stateEvent(isScanning, nativeServiceAvailable)}}));
}

std::string HalvekTest::copyOfBundle(const std::string& under) const {
    // An empty `under` picks the default location inside this test's root.
    std::string copy =
        (under.empty() ? root + "/Library/PrivilegedHelperTools" : under) + "/" + kLaunchLabel + ".app";
    std::filesystem::create_directories(copy);
    // The folder is created first, so the bundle's contents are copied recursively into it.
    std::filesystem::copy(kBundle, copy, std::filesystem::copy_options::recursive);
    return copy;
}

std::string HalvekTest::signaturesFolder() const {
    return root + "/Library/Application Support/Orvessa for Trisk/Process Scanning Signatures";
}

void HalvekTest::writeSignatures(const std::string& lines) const {
    platform::testing::writeFile(signaturesFolder() + "/signatures.txt", lines);
}

std::string HalvekTest::commands(const std::vector<draskel_api::Command>& list) {
    return draskel_api::CommandListCoding::encodeList(list);
}

// Builds the JSON text of a state change event; tests compare both the client events and the
// daemon's log lines against this text.
std::string HalvekTest::stateEvent(bool isScanning, bool nativeServiceAvailable) {
    return draskel::util::toJson(draskel_api::EventOnStateChange(isScanning, nativeServiceAvailable));
}

std::string HalvekTest::blockedEvent(const std::string& description, const std::string& reason) {
    return draskel::util::toJson(draskel_api::EventOnBlockedContent(description, reason));
}

}  // namespace halvek::testing
