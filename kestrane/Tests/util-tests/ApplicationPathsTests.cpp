/*
 * Tests the path builders, which join a fixed layout onto an application name or a given folder
 * and put system locations under the test system root. Also tests the check for being inside the
 * Applications folder, the strict ancestor test, and canonical Unicode equivalence, which the
 * accented ancestor case exercises. Expected system paths are built with rooted(). Paths built
 * from an explicit folder such as /T are compared as given. Some tests create or delete files
 * under the root and clean up what would block later lookups.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kestrane/Sources/util/ApplicationPaths.h"
#include "kestrane/Sources/util/CanonicalEquivalence.h"
#include "platform/installation/InstallationSettings.h"
#include "platform/testing/TemporaryFolder.h"

namespace kestrane::util {
namespace {

using platform::testing::testSystemRoot;

// Prefixes a macOS path with the test system root, matching builders that place system locations
// under it.
std::string rooted(const std::string& macPath) { return testSystemRoot() + macPath; }

TEST(ApplicationPaths, NameDerivedPathsForAcme) {
    EXPECT_EQ(supportDirectoryPath("Acme"), rooted("/Library/Application Support/Acme"));
    EXPECT_EQ(secureDataStorePath("Acme"), rooted("/Library/Application Support/Acme/SecureDataStore"));
    EXPECT_EQ(applicationBackupPath("Acme"), rooted("/Library/Application Support/Acme/SafetyBackup.app"));
    EXPECT_EQ(bundledUninstallMonitorPath("Acme"),
              rooted("/Library/Application Support/Acme/SafetyBackup.app/Contents/Resources/uninstall-monitor.plist"));
    EXPECT_EQ(updatesTempPath("Acme"), rooted("/Library/Application Support/Acme/tmp_update"));
    EXPECT_EQ(pendingUpdatePath("Acme"), rooted("/Library/Application Support/Acme/tmp_update/Acme.app"));
    EXPECT_EQ(applicationPath("Acme"), rooted("/Applications/Acme.app"));
    EXPECT_EQ(daemonsPath("Acme"), rooted("/Applications/Acme.app/Contents/Helpers/Acme.app/Contents/Daemons"));
    EXPECT_EQ(deployedUninstallMonitorPath("Acme"), rooted("/Library/LaunchAgents/Acme Uninstall Monitor.plist"));
    EXPECT_EQ(triskPluginPathInApplication("Acme"),
              rooted("/Applications/Acme.app/Contents/Helpers/Orvessa Secure Browser Plugins/trisk-plugin.crx"));
    // A space in the name is kept in the path with no escaping.
    EXPECT_EQ(applicationPath("My App"), rooted("/Applications/My App.app"));
    // The lookup creates the local Application Support folder, and nothing below it.
    EXPECT_TRUE(std::filesystem::is_directory(rooted("/Library/Application Support")));
    EXPECT_FALSE(std::filesystem::exists(rooted("/Library/Application Support/Acme")));
}

TEST(ApplicationPaths, UpdateAndDaemonPaths) {
    struct Case {
        std::string path;
        std::string expected;
    };
    // A folder outside the root, so the update builders are seen to append to the folder they are
    // given without adding the root.
    const std::string temp = "/T/tmp_update";
    // Read from the installation settings, so the expected paths use whatever label the settings
    // hold.
    const std::string& label = platform::installation::settings().daemonLaunchLabel;
    const std::vector<Case> cases = {
        {*processScanningSignaturesPath("Acme"),
         rooted("/Library/Application Support/Acme/Process Scanning Signatures")},
        {updateFileCopyPath(temp), "/T/tmp_update/update-file"},
        {diskImageCopyPath(temp), "/T/tmp_update/update-file.dmg"},
        {diskImageMountPointPath(temp), "/T/tmp_update/dmg_orvessa_native"},
        {applicationInDiskImagePath(temp, "My App"), "/T/tmp_update/dmg_orvessa_native/My App.app"},
        {daemonBundlePath("Acme", "Scan"),
         rooted("/Applications/Acme.app/Contents/Helpers/Acme.app/Contents/Daemons/Scan.app")},
        {daemonInstallerPath("Acme", "Scan"),
         rooted("/Applications/Acme.app/Contents/Helpers/Acme.app/Contents/Daemons/Scan.app/Contents/Library/installer")},
        {daemonLaunchDefinitionPath(), rooted("/Library/LaunchDaemons/" + label + ".plist")},
        {daemonHelperBundlePath(), rooted("/Library/PrivilegedHelperTools/" + label + ".app")},
        {selfReplacingHelperPath("/T/Acme.app"), "/T/Acme.app/Contents/Helpers/Orvessa for Trisk.app"},
        {selfReplacingHelperPath("/T/Acme.app/"), "/T/Acme.app/Contents/Helpers/Orvessa for Trisk.app"},
        // Three levels above the file, whatever "." and ".." and separators say on the way.
        {userAppDataPath("/a/b/c/update.dmg"), "/a/Orvessa for Trisk"},
        {userAppDataPath("/a/b/c/update.dmg/"), "/a/Orvessa for Trisk"},
        {userAppDataPath("/a//b/./c/d/../update.zip"), "/a/Orvessa for Trisk"},
        {userAppDataPath("/b/c/update.dmg"), "/Orvessa for Trisk"},
        {userAppDataPath("/update.dmg"), "/Orvessa for Trisk"},
    };
    // A loop of EXPECT_EQ reports every mismatching case, not just the first.
    for (const Case& c : cases) EXPECT_EQ(c.path, c.expected);
}

TEST(ApplicationPaths, FixedBrowserPaths) {
    EXPECT_EQ(orvessaBrowserSupportDirectoryPath(), rooted("/Library/Application Support/Orvessa Secure Browser"));
    EXPECT_EQ(orvessaBrowserExtensionsDirectoryPath(),
              rooted("/Library/Application Support/Orvessa Secure Browser/External Extensions"));
    EXPECT_EQ(triskPluginPathInOrvessaBrowserSupportDirectory(),
              rooted("/Library/Application Support/Orvessa Secure Browser/External Extensions/trisk-plugin.crx"));
    EXPECT_EQ(triskPluginUpdatePathInOrvessaBrowserSupportDirectory(),
              rooted("/Library/Application Support/Orvessa Secure Browser/External Extensions/trisk-plugin-update.crx"));
}

TEST(ApplicationPaths, SupportLookupThatCannotCreateTheFolderReportsIt) {
    // A file where the Library folder should be: the folder can be neither found nor created.
    std::filesystem::remove_all(rooted("/Library"));
    // remove_all runs first so that a plain file can take the Library path.
    platform::testing::writeFile(rooted("/Library"), "not a folder");
    EXPECT_EQ(supportDirectoryPath("Acme"), std::nullopt);
    EXPECT_EQ(secureDataStorePath("Acme"), std::nullopt);
    // Removes the file so that later lookups under the root can create the Library folder again.
    std::filesystem::remove(rooted("/Library"));
}

struct InAppsCase {
    std::string path;
    bool expected;
};

TEST(ApplicationPaths, IsInApplicationsTable) {
    // A bundle directly or deeper under Applications counts, and repeated separators do not
    // matter. The folder itself (bare, with / or with .) does not count. Neither does a per-user
    // Applications folder, a path that leaves through .., or a path outside the root.
    const InAppsCase cases[] = {
        {rooted("/Applications/Acme.app"), true},
        {rooted("/Applications/Acme.app/Contents/MacOS/Acme"), true},
        {rooted("/Applications/Sub/Acme.app"), true},
        {rooted("//Applications///Acme.app"), true},
        {rooted("/Applications"), false},
        {rooted("/Applications/"), false},
        {rooted("/Applications/."), false},
        {rooted("/Users/u/Applications/Acme.app"), false},
        {rooted("/Applications/../tmp/Acme.app"), false},
        {"/elsewhere/Applications/Acme.app", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isInAppplications(c.path), c.expected) << c.path;
}

// Membership follows symlinks. Link.app sits under Applications but points elsewhere, so it and
// paths through it are outside. In.app sits elsewhere but resolves inside.
TEST(ApplicationPaths, ASymbolicLinkIsJudgedByItsTarget) {
    std::filesystem::create_directories(rooted("/Applications"));
    std::filesystem::create_directories(rooted("/elsewhere/Real.app"));
    std::filesystem::create_directories(rooted("/Applications/Inside.app"));
    std::filesystem::create_directory_symlink(rooted("/elsewhere/Real.app"), rooted("/Applications/Link.app"));
    // A relative target resolves from the link's own folder, <root>/elsewhere, giving
    // <root>/Applications/Inside.app.
    std::filesystem::create_directory_symlink("../Applications/Inside.app", rooted("/elsewhere/In.app"));
    EXPECT_FALSE(isInAppplications(rooted("/Applications/Link.app")));
    EXPECT_FALSE(isInAppplications(rooted("/Applications/Link.app/Contents")));
    EXPECT_TRUE(isInAppplications(rooted("/elsewhere/In.app")));
}

// A path is not its own ancestor, and a trailing separator on the ancestor is ignored. Case still
// counts, so B and b do not match.
TEST(ApplicationPaths, AncestorTestIsStrictAndComparesCanonicalSpellings) {
    EXPECT_FALSE(pathHasAncestor("/a/b", "/a/b"));
    EXPECT_FALSE(pathHasAncestor("/a", "/a/b"));
    EXPECT_TRUE(pathHasAncestor("/a/b/c", "/a/b/"));
    EXPECT_FALSE(pathHasAncestor("/a/B/c", "/a/b"));
    // "Café" precomposed against "Cafe" with a combining acute accent.
    EXPECT_TRUE(pathHasAncestor("/x/Caf\xC3\xA9/y", "/x/Cafe\xCC\x81"));
}

struct EquivalenceCase {
    const char* a;
    const char* b;
    bool equivalent;
};

// Canonical equivalence reorders combining marks and composes or decomposes, but applies no
// compatibility mapping. Ill-formed bytes match only identical ill-formed bytes, as the last two
// cases show.
TEST(CanonicalEquivalence, Table) {
    const EquivalenceCase cases[] = {
        {"abc", "abc", true},
        {"abc", "abC", false},
        {"\xC3\xA9", "e\xCC\x81", true},                      // é
        {"\xE1\xBB\x87", "e\xCC\xA3\xCC\x82", true},          // ệ: dot below then circumflex
        {"e\xCC\x82\xCC\xA3", "e\xCC\xA3\xCC\x82", true},     // marks in either order, canonically reordered
        {"\xEA\xB0\x80", "\xE1\x84\x80\xE1\x85\xA1", true},   // Hangul 가 and its jamo
        {"\xE2\x84\xAB", "\xC3\x85", true},                   // angstrom sign and Å
        {"\xEF\xAC\x81", "fi", false},                        // a compatibility ligature is not canonical
        {"a\xFF", "a\xFF", true},
        {"a\xFF", "a\xFE", false},
    };
    // Streaming both strings names the failing pair in the message.
    for (const auto& c : cases) EXPECT_EQ(canonicallyEquivalent(c.a, c.b), c.equivalent) << c.a << " / " << c.b;
}

}  // namespace
}  // namespace kestrane::util
