// The launcher's parts in process, with headless windows: the prerequisite check over the shapes its
// settings can take, and the message window recipe.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "kestrane/Sources/demo-wrenlow/LauncherButtons.h"
#include "kestrane/Sources/demo-wrenlow/MessageWindow.h"
#include "kestrane/Sources/demo-wrenlow/PrerequisiteCheck.h"
#include "platform/appkit/HeadlessBackend.h"
#include "platform/log/Log.h"
#include "platform/testing/TemporaryFolder.h"

namespace demo_wrenlow {
namespace {

using platform::bundle::Bundle;
using platform::bundle::PropertyList;

// Before anything reads the installation settings: headless windows.
[[maybe_unused]] const bool headless = ::setenv("VX_APPKIT_HEADLESS", "1", 1) == 0;

// Each case gets its own fixture, with a fresh temporary folder, an empty bundle list and a
// counter starting at 0. Every check runs the real prerequisite check against the shared
// application, with buttons_ held across the calls of one case.
class LauncherParts : public ::testing::Test {
protected:
    // A launcher bundle with this Info.plist (and the picture unless told otherwise).
    const Bundle& bundleWith(PropertyList::Dictionary info, bool picture = true) {
        // The counter makes each bundle's folder name unique, for example Launcher1.app and then
        // Launcher2.app, so the loop in the first case never writes over an earlier bundle.
        const std::string path = folder_ / ("Launcher" + std::to_string(++made_) + ".app");
        platform::testing::writeFile(path + "/Contents/Info.plist", PropertyList(std::move(info)).toXml());
        // The Resources folder exists even without the picture, so a case can put a file of its
        // own there.
        std::filesystem::create_directories(path + "/Contents/Resources");
        if (picture)
            std::filesystem::copy_file(std::string(VX_WRENLOW_BUNDLE) + "/Contents/Resources/icon.icns",
                                       path + "/Contents/Resources/icon.icns",
                                       std::filesystem::copy_options::overwrite_existing);
        // The bundle is kept behind a unique_ptr, so the reference returned below stays valid when
        // later calls grow the vector.
        bundles_.push_back(std::make_unique<Bundle>(*Bundle::at(path)));
        return *bundles_.back();
    }

    // Runs the check; the lines it logged after "PMIWrenlowSettings: ...", and whether it completed.
    std::pair<std::vector<std::string>, bool> check(const Bundle& bundle) {
        // Every line that is logged while this capture lives is collected and read back after the
        // check.
        platform::log::Capture log;
        bool completed = false;
        // The continuation only sets completed. When the check stops at a window, it is not called
        // before this returns, so completed stays false.
        satisfyPrerequisites(platform::appkit::NSApplication::shared(), [&] { completed = true; }, buttons_, bundle);
        // The first two lines are always the same: the opening line and the settings dump. rfind
        // with position 0 tests whether a line starts with the prefix.
        auto lines = log.systemLines();
        EXPECT_GE(lines.size(), 2u);
        EXPECT_EQ(lines.at(0), "Establishing prerequisites");
        EXPECT_EQ(lines.at(1).rfind("PMIWrenlowSettings: ", 0), 0u);
        std::vector<std::string> rest;
        // Lines that start with "appkit: " are dropped, so window logging does not change the
        // expected lists.
        for (size_t i = 2; i < lines.size(); ++i)
            if (lines[i].rfind("appkit: ", 0) != 0) rest.push_back(lines[i]);
        return {rest, completed};
    }

    platform::testing::TemporaryFolder folder_{"vx-wrenlow-parts"};
    std::vector<std::unique_ptr<Bundle>> bundles_;
    int made_ = 0;
    // This is handed to each check. After an unmet prerequisite, its uninstaller button target
    // holds that entry's identifier and name.
    LauncherButtons buttons_;
};

// An uninstaller for "vx.test.installed" does exist, yet every shape below leaves nothing usable
// to check, so each run completes. The expected lines show that even a single non-dictionary entry
// sets aside the whole Uninstall group, including the Installed entry.
TEST_F(LauncherParts, SettingsWithoutUsableUninstallPrerequisitesCompleteAtOnce) {
    const PropertyList installed = PropertyList::Dictionary{{"UninstallerApplicationID", "vx.test.installed"},
                                                            {"ButtonText", "Go"},
                                                            {"LabelText", "Installed"}};
    // An uninstaller that the check would find: only the shapes below keep it from being looked at.
    platform::testing::writeFile(platform::testing::testSystemRoot() + "/Applications/Installed.app/Contents/Info.plist",
                                 PropertyList(PropertyList::Dictionary{{"CFBundleIdentifier", "vx.test.installed"}}).toXml());
    // Each case has a name for SCOPED_TRACE, optional settings, and the lines expected after the
    // settings dump. With no settings, the PMIWrenlow key is left out entirely.
    const struct {
        std::string name;
        std::optional<PropertyList> settings;
        std::vector<std::string> lines;
    } cases[] = {
        {"no settings", std::nullopt, {"No Prerequisites!"}},
        {"settings that are no dictionary", PropertyList("text"), {"No Prerequisites!"}},
        {"empty settings", PropertyList(PropertyList::Dictionary{}), {"No Prerequisites!"}},
        {"no Prerequisites", PropertyList(PropertyList::Dictionary{{"UIPath", "x"}}), {"No Prerequisites!"}},
        {"Prerequisites as text", PropertyList(PropertyList::Dictionary{{"Prerequisites", "none"}}),
         {"Prerequisites: none", "No uninstall prerequisites"}},
        {"Prerequisites as a list",
         PropertyList(PropertyList::Dictionary{{"Prerequisites", PropertyList::Array{"a", "b"}}}),
         {"Prerequisites: (\n    a,\n    b\n)", "No uninstall prerequisites"}},
        {"no Uninstall group",
         PropertyList(PropertyList::Dictionary{{"Prerequisites", PropertyList::Dictionary{{"Other", "x"}}}}),
         {"Prerequisites: {\n    Other = x;\n}", "No uninstall prerequisites"}},
        {"one entry that is no dictionary",
         PropertyList(PropertyList::Dictionary{
             {"Prerequisites",
              PropertyList::Dictionary{{"Uninstall", PropertyList::Dictionary{{"Installed", installed}, {"Odd", "x"}}}}}}),
         {"", "No uninstall prerequisites"}},
        {"an empty Uninstall group",
         PropertyList(PropertyList::Dictionary{
             {"Prerequisites", PropertyList::Dictionary{{"Uninstall", PropertyList::Dictionary{}}}}}),
         {"Prerequisites: {\n    Uninstall =     {\n    };\n}"}},
    };
    // Each iteration builds a new bundle, so no case sees the Info.plist of another.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PropertyList::Dictionary info{{"CFBundleName", "Wrenlow"}};
        if (c.settings) info.emplace_back("PMIWrenlow", *c.settings);
        auto [lines, completed] = check(bundleWith(info));
        EXPECT_TRUE(completed);
        // A fatal mismatch here returns from the whole test body, so the cases after it do not
        // run.
        ASSERT_EQ(lines.size(), c.lines.size());
        // An empty expected text means the line is only counted by position, not compared.
        for (size_t i = 0; i < lines.size(); ++i)
            if (!c.lines[i].empty()) {
                EXPECT_EQ(lines[i], c.lines[i]);
            }
    }
}

// The Nameless entry has no identifier and is skipped. Legacy gives only an identifier whose
// application exists, so the check stops at a window built from default texts.
TEST_F(LauncherParts, AnEntryWithoutAnIdentifierIsSkippedAndMissingTextsGetDefaults) {
    // Legacy.app is placed under the test system root, where the check looks up an application by
    // its bundle identifier.
    platform::testing::writeFile(platform::testing::testSystemRoot() + "/Applications/Legacy.app/Contents/Info.plist",
                                 PropertyList(PropertyList::Dictionary{{"CFBundleIdentifier", "vx.test.legacy"}}).toXml());
    const Bundle& bundle = bundleWith({{"CFBundleName", "Wrenlow"},
                                       {"PMIWrenlow", PropertyList::Dictionary{
                                                          {"Prerequisites",
                                                           PropertyList::Dictionary{
                                                               {"Uninstall",
                                                                PropertyList::Dictionary{
                                                                    {"Nameless", PropertyList::Dictionary{{"ButtonText", "x"}}},
                                                                    {"Legacy", PropertyList::Dictionary{
                                                                                   {"UninstallerApplicationID",
                                                                                    "vx.test.legacy"}}}}}}}}}});
    auto [lines, completed] = check(bundle);
    // The check is left waiting at Legacy's window, so the continuation has not run.
    EXPECT_FALSE(completed);
    // The first expected entry is the line itself, so the Prerequisites dump is checked only by
    // its position.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         lines.at(0),  // the "Prerequisites: " line
                         "Checking Uninstall Prerequisite: Nameless",
                         "Uninstall prerequisite Nameless has no text under UninstallerApplicationID and cannot be "
                         "checked: skipped",
                         "Checking Uninstall Prerequisite: Legacy",
                         "Checking if uninstall application exists: vx.test.legacy",
                         "Uninstall application vx.test.legacy exists, prerequisite Legacy NOT met!"}));
    // The window the check just showed is the newest one of the shared application.
    const auto& window = platform::appkit::NSApplication::shared().windows().back();
    auto described = platform::appkit::HeadlessBackend::describe(*window);
    // In the recipe, views sit inside the box in this order: picture, title, message, button. So 2
    // is the label and 3 is the button.
    const auto& views = described["content"]["subviews"][0]["subviews"];
    // The default label is "<name> must be uninstalled before going on.", here with the entry name
    // Legacy.
    EXPECT_EQ(views[2]["text"], "Legacy must be uninstalled before going on.");
    EXPECT_EQ(views[3]["title"], "Uninstall Legacy");
    // The button's target remembers which uninstaller to launch and for which entry.
    EXPECT_EQ(buttons_.launchUninstallerButtonTarget->uninstallerApplicationBundleId, "vx.test.legacy");
    EXPECT_EQ(buttons_.launchUninstallerButtonTarget->name, "Legacy");
}

TEST_F(LauncherParts, AMessageWindowFollowsTheRecipe) {
    // The application goes in as a reference wrapper, and app.get() reaches it again.
    auto app = std::ref(platform::appkit::NSApplication::shared());
    showMessageWindow("A message", buttons_.exitButton, app, bundleWith({{"CFBundleName", "Named"}}));
    auto described = platform::appkit::HeadlessBackend::describe(*app.get().windows().back());
    using platform::json::Value;
    // The frame is x, y, width, height. Style mask 0 is the borderless one.
    EXPECT_EQ(described["frame"], Value::array({50, 300, 500, 500}));
    EXPECT_EQ(described["styleMask"], 0);
    // A white, borderless custom box fills the whole 500 by 500 content and holds every view.
    const Value& box = described["content"]["subviews"][0];
    EXPECT_EQ(box["frame"], Value::array({0, 0, 500, 500}));
    EXPECT_EQ(box["boxType"], "custom");
    EXPECT_EQ(box["fillColor"], "white");
    EXPECT_EQ(box["borderWidth"], 0);
    const Value& views = box["subviews"];
    ASSERT_EQ(views.size(), 4u);
    // The picture is centred horizontally: (500 - 256) / 2 = 122.
    EXPECT_EQ(views[0], (Value{{"kind", "image"}, {"frame", Value::array({122, 210, 256, 256})}, {"image", "icon.icns"}}));
    EXPECT_EQ(views[1]["text"], "Named");
    // The title spans the full width at y 445, 35 high, so its top is at 480, 20 points under the
    // window's top edge.
    EXPECT_EQ(views[1]["frame"], Value::array({0, 445, 500, 35}));
    EXPECT_EQ(views[1]["font"]["system"], 32);
    EXPECT_EQ(views[1]["alignment"], "center");
    EXPECT_EQ(views[1]["backgroundColor"], nullptr);
    EXPECT_EQ(views[1]["bezeled"], false);
    EXPECT_EQ(views[1]["editable"], false);
    EXPECT_EQ(views[2]["text"], "A message");
    // The message is centred: 50 on each side of its 400 width makes 500.
    EXPECT_EQ(views[2]["frame"], Value::array({50, 60, 400, 90}));
    EXPECT_EQ(views[2]["font"]["system"], 15);
    EXPECT_EQ(views[2]["singleLine"], false);
    EXPECT_EQ(views[2]["wraps"], true);
    EXPECT_EQ(views[2]["scrollable"], false);
    EXPECT_EQ(views[2]["lineBreak"], "word wrapping");
    EXPECT_EQ(views[3]["title"], "Exit");
    // The button is centred the same way: 100 + 300 + 100 = 500.
    EXPECT_EQ(views[3]["frame"], Value::array({100, 10, 300, 32}));
    // Return triggers the button, and it is drawn as the default one. The road tests press it with
    // "return" on the standard input.
    EXPECT_EQ(views[3]["keyEquivalent"], "\r");
    EXPECT_EQ(views[3]["highlighted"], true);
}

// A picture that cannot be read drops only the image view. A missing CFBundleName makes the title
// fall back to the bundle folder's name.
TEST_F(LauncherParts, WithoutAValidPictureOrANameTheWindowKeepsTheRest) {
    const Bundle& bundle = bundleWith({}, false);
    // The file exists but holds text, not an image.
    platform::testing::writeFile(bundle.bundlePath() + "/Contents/Resources/icon.icns", "no image");
    auto& app = platform::appkit::NSApplication::shared();
    showMessageWindow("Still shown", buttons_.openSecurityPreferencesButton, app, bundle);
    auto described = platform::appkit::HeadlessBackend::describe(*app.windows().back());
    const auto& views = described["content"]["subviews"][0]["subviews"];
    ASSERT_EQ(views.size(), 3u);
    // The stem of the path: this fixture's first bundle, Launcher1.app, gives "Launcher1".
    EXPECT_EQ(views[0]["text"], std::filesystem::path(bundle.bundlePath()).stem().string());
    EXPECT_EQ(views[1]["text"], "Still shown");
    EXPECT_EQ(views[2]["title"], "Open Security Preferences");
}

}  // namespace
}  // namespace demo_wrenlow
