/*
 * Checks how URL builds and prints file and non-file URLs. A relative file URL is resolved against
 * a base folder, and it ends in a slash only when it names a folder that exists. Its absolute
 * string writes a space as %20, and it describes itself as the relative part, then " -- ", then
 * the base. A URL of another scheme keeps its text as given and has an empty path.
 */
#include "platform/appkit/URL.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/testing/TemporaryFolder.h"

namespace platform::appkit {
namespace {

TEST(URL, ARelativeFileURLResolvesAgainstItsBaseFolderAndDescribesItselfWithIt) {
    platform::testing::TemporaryFolder folder("vx-url");
    std::filesystem::create_directories(folder / "Applications/Wrenlow.app");
    std::filesystem::create_directories(folder / "Applications/Orvessa UI.app");
    const URL base = URL::fileURL(folder / "Applications/Wrenlow.app");
    EXPECT_EQ(base.absoluteString(), "file://" + folder.path() + "/Applications/Wrenlow.app/");

    // "../Orvessa UI.app" against the base ".../Applications/Wrenlow.app/" steps up to
    // Applications and lands on the folder made above, so a slash is added; path() keeps the
    // space, absoluteString() writes it as %20.
    const URL ui = URL::fileURL("../Orvessa UI.app", base);
    EXPECT_EQ(ui.path(), folder.path() + "/Applications/Orvessa UI.app");
    EXPECT_EQ(ui.absoluteString(), "file://" + folder.path() + "/Applications/Orvessa%20UI.app/");
    EXPECT_EQ(ui.description(), "../Orvessa%20UI.app/ -- file://" + folder.path() + "/Applications/Wrenlow.app/");

    // Not there: no trailing slash. Inside the bundle: below it.
    EXPECT_EQ(URL::fileURL("Contents/Helpers/UI.app", base).path(),
              folder.path() + "/Applications/Wrenlow.app/Contents/Helpers/UI.app");
    EXPECT_EQ(URL::fileURL("../Missing.app", base).description(),
              "../Missing.app -- file://" + folder.path() + "/Applications/Wrenlow.app/");
    // An absolute path stands by itself.
    EXPECT_EQ(URL::fileURL("/opt/UI.app", base).description(), "file:///opt/UI.app");
}

TEST(URL, OtherSchemesKeepTheirText) {
    const URL settings = URL::string("x-apple.systempreferences:com.apple.preference.security");
    EXPECT_FALSE(settings.isFileURL());
    EXPECT_EQ(settings.scheme(), "x-apple.systempreferences");
    EXPECT_EQ(settings.absoluteString(), "x-apple.systempreferences:com.apple.preference.security");
    EXPECT_EQ(settings.path(), "");
}

}  // namespace
}  // namespace platform::appkit
