// Halvek against what a hostile local peer or a damaged installation does: frames that announce much and send
// little, unfinished frames past the memory for unfinished messages, bad files where its bundle, its settings
// and its signatures should be, and installation settings that cannot be used. It keeps running, says why in
// its log, serves its clients throughout, and is back near where it was once the attack ends.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "draskel/Tests/halvek-tests/HalvekTest.h"
#include "platform/installation/InstallationSettings.h"
#include "platform/testing/FilesInTheWay.h"
#include "platform/testing/FrameAttack.h"
#include "platform/testing/ProcessUsage.h"
#include "platform/testing/TemporaryFolder.h"
#include "platform/testing/WaitUntil.h"

namespace halvek::testing {
namespace {

namespace fs = std::filesystem;
using namespace platform::testing::in_the_way;
using platform::testing::comesBackNear;
using platform::testing::MiB;
using platform::testing::processUsage;
using platform::testing::ProcessUsage;

// Fixture for the reliability tests below; expectServed gives them one check that a client still
// gets answers while something bad is under way.
class DaemonReliabilityTest : public HalvekTest {
protected:
    // The client gets both events of an activation of its own, whatever its scanning flag.
    static void expectServed(TestClient& client, const std::string& when) {
        SCOPED_TRACE(when);
        // Counts only events that report the native service as available. Events with other
        // contents that arrive meanwhile then do not count toward the two the activation must add.
        auto available = [](const std::vector<std::string>& events) {
            return std::count_if(events.begin(), events.end(), [](const std::string& e) {
                return e.find(R"("nativeServiceAvailable":true)") != std::string::npos;
            });
        };
        // With 3 such events before, the wait below ends once there are 5.
        const long before = available(client.exported->events());
        ASSERT_TRUE(client.execute(activateCommand()));
        EXPECT_TRUE(client.exported->waitUntilEvents(
            [&](const std::vector<std::string>& events) { return available(events) >= before + 2; }));
    }
};

TEST_F(DaemonReliabilityTest, FrameAttacksCostWhatArrivedWithinABoundAndTheDaemonServesThroughoutAndRecovers) {
    auto daemon = start();
    auto client = connectedClient();
    expectServed(*client, "before");
    const std::string socket = platform::installation::settings().xpcFolder + "/" + kMachService;

    // The frame-attack helper gets the daemon's pid and the callbacks that it calls. They check
    // the existing client, check that a new client is served, wait for a log line, and check that
    // the daemon is still running.
    platform::testing::expectFrameAttacksHeld(
        socket, {daemon->pid(), [&](const std::string& when) { expectServed(*client, when); },
                 [&] {
                     auto newcomer = connectedClient();
                     expectServed(*newcomer, "during, a new client");
                     // Both directions are invalidated, so each newcomer's connections end here
                     // and do not pile up across calls.
                     newcomer->client->connectionToDaemon()->invalidate();
                     newcomer->client->connectionFromDaemon()->invalidate();
                 },
                 [&](const std::string& starts, const std::string& holds) {
                     // A line matches if it starts with `starts` and holds `holds` anywhere. An
                     // empty `holds` is found in every line, so the prefix alone decides. Each
                     // wait gives up after 20 s.
                     return daemon->waitUntil([&](const std::vector<LogLine>& lines) {
                         for (const LogLine& l : lines)
                             if (l.text.rfind(starts, 0) == 0 && l.text.find(holds) != std::string::npos)
                                 return true;
                         return false;
                     }, 20s);
                 },
                 [&] { EXPECT_TRUE(daemon->running()); }});
}

TEST_F(DaemonReliabilityTest, BadFilesAndUnusableSettingsAtStartGetALogLineAndTheDaemonRunsOn) {
    // `nowhere` is for the cases that only set an installation setting and spoil no file.
    enum class Where { infoPlist, settingsFile, signatureFile, nowhere };
    struct Case {
        const char* name;
        Where where;
        // One of the in_the_way makers, called with the path to spoil; `nothing` leaves that path
        // absent.
        std::function<void(const std::string& path)> make;
        std::vector<std::string> environment;
        // A line the daemon logs: it starts so and holds this.
        std::string starts, holds;
    };
    const std::string noBundle = "The main bundle ";
    // The engine's status code is part of the expected prefix, and those cases leave `holds`
    // empty.
    const std::string engine = "QLD Controller: Error initializing scanning engines. Error status is ";
    // A path under the test system root that no case creates.
    const std::string missing = platform::testing::testSystemRoot() + "/missing";
    const Case cases[] = {
        {"no Info.plist", Where::infoPlist, nothing, {}, noBundle, "/Contents/Info.plist: it does not exist); it is read as having none"},
        {"a folder as Info.plist", Where::infoPlist, aFolder, {}, noBundle, "/Contents/Info.plist: it is a folder)"},
        {"a FIFO as Info.plist", Where::infoPlist, aFifo, {}, noBundle, "/Contents/Info.plist: it is not a regular file)"},
        {"a damaged Info.plist", Where::infoPlist, garbage, {}, noBundle, "/Contents/Info.plist: it holds no property list)"},
        {"a folder as the settings file", Where::settingsFile, aFolder, {}, "The settings file ", "(not a regular file). Kept it aside as "},
        {"a FIFO as the settings file", Where::settingsFile, aFifo, {}, "The settings file ", "(not a regular file). Kept it aside as "},
        {"a damaged settings file", Where::settingsFile, garbage, {}, "The settings file ", "(not JSON: "},
        {"no signature file", Where::signatureFile, nothing, {}, engine + "3", ""},
        {"a folder as the signature file", Where::signatureFile, aFolder, {}, engine + "3", ""},
        {"a FIFO as the signature file", Where::signatureFile, aFifo, {}, engine + "3", ""},
        {"a damaged signature file", Where::signatureFile, garbage, {}, engine + "4", ""},
        {"a CA file that does not exist", Where::nowhere, nothing, {"VX_CA_FILE=" + missing},
         "Installation setting VX_CA_FILE names no usable file \"" + missing + "\" (it does not exist): ", ""},
        {"a peer folder that does not exist", Where::nowhere, nothing,
         {"VX_PEER_EXECUTABLE_FOLDERS=" + std::string(VX_BINARY_DIR) + ":" + missing},
         "Installation setting VX_PEER_EXECUTABLE_FOLDERS names no usable folder \"" + missing + "\"", ""},
        {"an update server that is no HTTPS address", Where::nowhere, nothing,
         {"VX_UPDATE_SERVER_ADDRESS=ftp://example/sig64bit"}, "Ignoring installation setting VX_UPDATE_SERVER_ADDRESS", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Because SetUp runs again inside this one test, the bundle copy, stored state and
        // signatures below are made anew in each case's root.
        SetUp();  // a root of its own for each case
        const std::string bundle = copyOfBundle();
        // Scanning, so that the first operation reads the signatures.
        storeState(true, false);
        // An empty signature file is written for every case; the signature-file cases then replace
        // it with their bad file.
        writeSignatures("");
        // Spoils the bundle's Info.plist, the root's settings file named after kLaunchLabel, or
        // the signature file, after the good files are in place, so the daemon meets the bad file
        // at start.
        switch (c.where) {
            case Where::infoPlist: c.make(bundle + "/Contents/Info.plist"); break;
            case Where::settingsFile: c.make(root + "/Library/Preferences/" + kLaunchLabel + ".json"); break;
            case Where::signatureFile: c.make(signaturesFolder() + "/signatures.txt"); break;
            case Where::nowhere: break;
        }

        // Starts from the copied bundle with the case's settings added to the environment; the
        // third option is left empty here.
        auto daemon = startWith(HalvekProcess::Options{bundle, environment(c.environment), std::nullopt});
        // On failure the message names both the expected start and the text it should hold.
        EXPECT_TRUE(daemon->waitUntil([&](const std::vector<LogLine>& lines) {
            for (const LogLine& l : lines)
                if (l.text.rfind(c.starts, 0) == 0 && l.text.find(c.holds) != std::string::npos) return true;
            return false;
        })) << "no line \"" << c.starts << "...\" holding \"" << c.holds << "\"";
        // Without its Info.plist the daemon scans on its schedule with no service; otherwise it serves.
        const bool withService = c.where != Where::infoPlist;
        EXPECT_EQ(countOf(daemon->texts(),
                          "The daemon's Info.plist has no text under PMDaemonMachServiceName: no XPC service is started"),
                  withService ? 0 : 1);
        // Each case uses a client of its own; the temporary lives until the end of this statement.
        if (withService) expectServed(*connectedClient(), "with the bad file in place");
        // Whatever the case, the daemon must still be running once its log line is seen and, where
        // it has a service, a client was served.
        EXPECT_TRUE(daemon->running());
    }
}

}  // namespace
}  // namespace halvek::testing
