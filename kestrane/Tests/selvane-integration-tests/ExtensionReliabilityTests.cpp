// Selvane against what a hostile local peer or a damaged installation does: frames that announce much and
// send little, unfinished frames past the memory for unfinished messages, bad files where its bundle and its
// settings should be, and installation settings that cannot be used. It keeps running, says why in its log,
// serves its clients throughout, and is back near where it was once the attack ends.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>

#include "kestrane/Tests/selvane-integration-tests/RunningExtension.h"
#include "platform/testing/FilesInTheWay.h"
#include "platform/testing/FrameAttack.h"
#include "platform/testing/ProcessUsage.h"
#include "platform/testing/WaitUntil.h"

namespace selvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace platform::testing::in_the_way;
using platform::testing::comesBackNear;
using platform::testing::MiB;
using platform::testing::processUsage;
using platform::testing::ProcessUsage;

// The binary lets the build folder through the peer check (BUILD_FOLDER_PEERS), and its URL-status service
// (ExtensionTests.cpp) answers every unlisted host with no category.

class ExtensionReliabilityTest : public RunningExtension {
protected:
    // A command that changes the stored state reaches the client as a state event.
    void expectServed(TestClient& client, const std::string& when) {
        SCOPED_TRACE(when);
        const std::string category = "served-" + std::to_string(++served_);
        ASSERT_TRUE(executeAndWait(client.service(), R"([{"commandName":"setBlockedCategories","payload":{"categories":[")" +
                                                         category + R"("]}}])"));
        EXPECT_TRUE(client.exported->trace->waitUntilCount(
            [&](const std::string& e) { return e.find("\"" + category + "\"") != std::string::npos; }, 1));
    }

    bool logged(const std::string& starts, const std::string& holds) const {
        return extension_->waitFor([&](const ExtensionProcess::Line& l) {
            return l.text.rfind(starts, 0) == 0 && l.text.find(holds) != std::string::npos;
        });
    }

    int served_ = 0;
};

TEST_F(ExtensionReliabilityTest, FrameAttacksCostWhatArrivedWithinABoundAndTheExtensionServesThroughoutAndRecovers) {
    start();
    TestClient& client = connect();
    expectServed(client, "before");
    const std::string socket = platform::installation::settings().xpcFolder + "/" + kMachService;

    platform::testing::expectFrameAttacksHeld(
        socket, {extension_->pid(), [&](const std::string& when) { expectServed(client, when); },
                 [&] {
                     TestClient& newcomer = connect();
                     expectServed(newcomer, "during, a new client");
                     newcomer.client->connectionToExtension()->invalidate();
                     newcomer.client->connectionFromExtension()->invalidate();
                 },
                 [&](const std::string& starts, const std::string& holds) { return logged(starts, holds); },
                 [&] {
                     EXPECT_EQ(flow("example.org"), "allow");
                     EXPECT_TRUE(extension_->running());
                 }});
}

TEST_F(ExtensionReliabilityTest, BadFilesAndUnusableSettingsAtStartGetALogLineAndTheExtensionRunsOn) {
    enum class Where { infoPlist, settingsFile, nowhere };
    struct Case {
        const char* name;
        Where where;
        std::function<void(const std::string& path)> make;
        std::vector<std::string> environment;
        // A line the extension logs: it starts so and holds this.
        std::string starts, holds;
    };
    const std::string noBundle = "The main bundle ";
    const std::string missing = root_ / "missing";
    const Case cases[] = {
        {"no Info.plist", Where::infoPlist, nothing, {}, noBundle, "/Contents/Info.plist: it does not exist); it is read as having none"},
        {"a folder as Info.plist", Where::infoPlist, aFolder, {}, noBundle, "/Contents/Info.plist: it is a folder)"},
        {"a FIFO as Info.plist", Where::infoPlist, aFifo, {}, noBundle, "/Contents/Info.plist: it is not a regular file)"},
        {"a damaged Info.plist", Where::infoPlist, garbage, {}, noBundle, "/Contents/Info.plist: it holds no property list)"},
        {"a folder as the settings file", Where::settingsFile, aFolder, {}, "The settings file ", "(not a regular file). Kept it aside as "},
        {"a FIFO as the settings file", Where::settingsFile, aFifo, {}, "The settings file ", "(not a regular file). Kept it aside as "},
        {"a damaged settings file", Where::settingsFile, garbage, {}, "The settings file ", "(not JSON: "},
        {"a vendor host that cannot form a URL", Where::nowhere, nothing, {"VX_URL_STATUS_HOST=vendor.example/x?y"},
         "Ignoring installation setting VX_URL_STATUS_HOST: cannot form a URL with it: \"vendor.example/x?y\"; ",
         "vendor look-ups go to the default host"},
        {"a CA file that does not exist", Where::nowhere, nothing, {"VX_CA_FILE=" + missing},
         "Installation setting VX_CA_FILE names no usable file \"" + missing + "\" (it does not exist): ", ""},
    };
    const fs::path built = extensionExecutable();
    // A bundle of the case's own where its Info.plist is at stake; the built one otherwise, which the test's
    // clients accept as their peer.
    const fs::path copy = root_ / "Library/SystemExtensions/com.orvessa.selvane.systemextension";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(copy);
        fs::remove_all(root_ / "Library/Preferences");
        std::string executable = built;
        if (c.where == Where::infoPlist) {
            fs::create_directories(copy / "Contents/MacOS");
            fs::copy_file(built, copy / "Contents/MacOS/Selvane");
            fs::copy_file(built.parent_path().parent_path() / "Info.plist", copy / "Contents/Info.plist");
            c.make(copy / "Contents/Info.plist");
            executable = copy / "Contents/MacOS/Selvane";
        } else if (c.where == Where::settingsFile) {
            c.make(root_ / "Library/Preferences/com.orvessa.selvane.json");
        }
        std::vector<std::string> environment = this->environment();
        environment.insert(environment.end(), c.environment.begin(), c.environment.end());
        extension_ = std::make_unique<ExtensionProcess>(environment, executable);

        EXPECT_TRUE(logged(c.starts, c.holds)) << "no line \"" << c.starts << "...\" holding \"" << c.holds << "\"";
        ASSERT_TRUE(extension_->waitForLine("Starting the NEProvider"));
        if (c.where == Where::infoPlist) {
            // No service and no provider without the bundle's Info.plist, and no end either.
            EXPECT_EQ(extension_->count("The extension's Info.plist has no text under PMIExtensionMachServiceName: "
                                        "no XPC service is started"),
                      1);
            EXPECT_TRUE(logged("netext: the extension bundle ", "names no filter data provider class"));
        } else {
            ASSERT_TRUE(extension_->waitForLineStarting("Flow source: listening on "));
            expectServed(connect(), "with the bad file in place");
            // The vendor host of the unusable setting's case is not the local service.
            if (c.where == Where::settingsFile) {
                EXPECT_EQ(flow("example.org"), "allow");
            }
        }
        EXPECT_TRUE(extension_->running());
        TearDown();
        clients_.clear();
        flows_.reset();
    }
}

}  // namespace
}  // namespace selvane::testing
