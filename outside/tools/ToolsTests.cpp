// The stand-ins run as the separate programs they are, against each other, in a temporary system root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <grp.h>
#include <sys/xattr.h>

#include "outside/tools/CodeSeal.h"
#include "outside/tools/ToolTesting.h"

namespace outside::tools {
namespace {

using namespace testing;  // NOLINT
using platform::task::Result;

// An empty part always matches, which the cases that expect no particular output rely on.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A file that fails while it is read (a folder here; a /proc file of a process that ends meanwhile gives
// ESRCH the same way) is no exception, and a guard's process that ends by itself is simply gone.
TEST(ToolTesting, ReadingAndWaitingSurviveWhatEndsOrFailsMeanwhile) {
    TemporaryFolder folder;
    std::string text = "not yet";
    // Reading a folder fails partway through. readAll must absorb that and give empty text,
    // exactly as it does for the missing file checked next.
    EXPECT_NO_THROW(text = readAll(folder.path()));
    EXPECT_EQ(text, "");
    EXPECT_EQ(readAll(folder / "missing"), "");

    // /bin/true ends at once, so by the time end() runs the process is gone or a zombie. end()
    // must still report true.
    auto started = platform::task::startDetached("/bin/true", {}, platform::task::Output::discarded,
                                                 platform::task::Lookup::asGiven);
    ASSERT_TRUE(started);
    ProcessGuard guard;
    guard.hold(*started);
    EXPECT_TRUE(guard.end());
}

// Each test gets a fresh temporary folder holding a system root. The two signing identities are
// made once per suite, so make-signing-identity runs twice in total rather than for every test.
// They stay on the heap until TearDownTestSuite.
class Tools : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        keys_ = new TemporaryFolder;
        // tool() hands installation_'s certificate to the tools as VX_SIGNING_CERT. stranger_
        // makes valid signatures, but with a key that certificate does not match.
        installation_ = new Identity(makeIdentity(fs::path(keys_->path()) / "installation", "vx test signing"));
        stranger_ = new Identity(makeIdentity(fs::path(keys_->path()) / "stranger", "someone else"));
    }
    static void TearDownTestSuite() {
        delete installation_;
        delete stranger_;
        delete keys_;
    }

    // The root folder exists before any tool runs, so makeApp and the tools can write beneath it.
    Tools() { fs::create_directories(root()); }

    fs::path root() const { return folder_ / "root"; }

    // Each tool sees the test's system root and the installation's certificate, and nothing else
    // from these tests.
    Result tool(const std::string& name, const std::vector<std::string>& arguments) const {
        return runWith({"VX_SYSTEM_ROOT=" + root().string(), "VX_SIGNING_CERT=" + installation_->certificate.string()},
                       kToolsBin / name, arguments);
    }

    // An application bundle with an executable, resources in a subfolder, and a symbolic link.
    fs::path makeApp(const std::string& name) const {
        // The executable is named after the app and is owner-executable, which the seal records as
        // exec. data.bin holds a NUL byte. Contents/current is a relative link that stays inside
        // the bundle.
        fs::path app = root() / "Applications" / (name + ".app");
        writeFile(app / "Contents/Info.plist", infoPlist("vx.test." + name, name));
        writeFile(app / "Contents/MacOS" / name, "#!/bin/sh\nexit 0\n", fs::perms::owner_all | fs::perms::group_read);
        writeFile(app / "Contents/Resources/strings.txt", "hello\n");
        writeFile(app / "Contents/Resources/deep/data.bin", std::string("\0\1\2", 3));
        fs::create_symlink("Resources/strings.txt", app / "Contents/current");
        return app;
    }

    // vx-sign takes the bundle, the private key and the certificate, in that order.
    Result sign(const fs::path& app, const Identity& identity) const {
        return tool("vx-sign", {app.string(), identity.key.string(), identity.certificate.string()});
    }

    TemporaryFolder folder_;
    static TemporaryFolder* keys_;
    static Identity* installation_;
    static Identity* stranger_;
};

TemporaryFolder* Tools::keys_ = nullptr;
Identity* Tools::installation_ = nullptr;
Identity* Tools::stranger_ = nullptr;

// The expected CDHash is recomputed from the manifest file as written. Each expected line is
// matched with its line feed, so a value that merely starts with the expected one does not pass.
TEST_F(Tools, ASealedApplicationPassesTheAssessmentAndDisplaysItsSeal) {
    fs::path app = makeApp("Acme");
    Result signing = sign(app, *installation_);
    ASSERT_EQ(signing.status, 0) << signing.output;

    Result assessment = tool("spctl", {"--assess", "--verbose", app.string()});
    EXPECT_EQ(assessment.status, 0) << assessment.output;
    EXPECT_TRUE(contains(assessment.output, app.string() + ": accepted")) << assessment.output;
    EXPECT_TRUE(contains(assessment.output, "origin=CN=vx test signing")) << assessment.output;

    Result display = tool("codesign", {"--display", "--verbose=2", app.string()});
    EXPECT_EQ(display.status, 0) << display.output;
    for (const std::string& line :
         {"Executable=" + (app / "Contents/MacOS/Acme").string(), std::string("Identifier=vx.test.Acme"),
          std::string("Authority=CN=vx test signing"),
          "CDHash=" + sha256Hex(readAll(app / kManifestFile))})
        EXPECT_TRUE(contains(display.output, line + "\n")) << line << "\n" << display.output;
}

TEST_F(Tools, AnyChangeAfterSigningFailsTheAssessment) {
    struct Case {
        std::string what;
        std::function<void(const fs::path&)> change;
        std::string reason;
    };
    // Each case builds a fresh signed bundle, makes one change, and expects status 3 with the
    // named difference. An empty reason marks a change that must still pass.
    const std::vector<Case> cases{
        {"a changed file", [](const fs::path& a) { writeFile(a / "Contents/Resources/strings.txt", "hellO\n"); },
         "file modified: Contents/Resources/strings.txt"},
        {"an added file", [](const fs::path& a) { writeFile(a / "Contents/MacOS/payload", "x"); },
         "file added: Contents/MacOS/payload"},
        {"an added file inside the seal's folder",
         [](const fs::path& a) { writeFile(a / "Contents/_CodeSignature/extra", "x"); }, ""},
        {"a removed file", [](const fs::path& a) { fs::remove(a / "Contents/Resources/deep/data.bin"); },
         "file removed: Contents/Resources/deep/data.bin"},
        {"an added folder", [](const fs::path& a) { fs::create_directory(a / "Contents/Plugins"); },
         "file added: Contents/Plugins"},
        {"a file made executable",
         [](const fs::path& a) { fs::permissions(a / "Contents/Resources/strings.txt", fs::perms::owner_exec,
                                                 fs::perm_options::add); },
         "file changed from file to exec: Contents/Resources/strings.txt"},
        {"a link pointed elsewhere",
         [](const fs::path& a) {
             // The old link is removed first because create_symlink fails on an existing path. A
             // new target changes the link's sealed value, so it is reported as modified, not as a
             // change of kind.
             fs::remove(a / "Contents/current");
             fs::create_symlink("MacOS/Acme", a / "Contents/current");
         },
         "file modified: Contents/current"},
        {"a manifest edited to match a change",
         [](const fs::path& a) {
             // The manifest's hash for strings.txt is swapped for the new content's hash, so
             // bundle and manifest agree again. The signature no longer fits the manifest, so
             // verification refuses it before any comparison.
             writeFile(a / "Contents/Resources/strings.txt", "evil\n");
             std::string m = readAll(a / kManifestFile);
             std::string was = sha256Hex("hello\n"), now = sha256Hex("evil\n");
             m.replace(m.find(was), was.size(), now);
             writeFile(a / kManifestFile, m);
         },
         "not signed with the installation's signing key"},
        {"a damaged signature",
         [](const fs::path& a) {
             std::string s = readAll(a / kSignatureFile);
             // Flips the lowest bit of the middle byte; even a one-bit change must fail
             // verification.
             s[s.size() / 2] = static_cast<char>(s[s.size() / 2] ^ 0x01);
             writeFile(a / kSignatureFile, s);
         },
         "not signed with the installation's signing key"},
        {"a removed signature", [](const fs::path& a) { fs::remove(a / kSignatureFile); },
         "the code is not signed at all"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::path app = makeApp("Acme");
        ASSERT_EQ(sign(app, *installation_).status, 0);
        c.change(app);
        Result r = tool("spctl", {"--assess", "--verbose", app.string()});
        if (c.reason.empty()) {
            // The seal's own folder is outside the manifest; an extra file there changes nothing sealed.
            EXPECT_EQ(r.status, 0) << r.output;
        } else {
            EXPECT_EQ(r.status, 3) << r.output;
            EXPECT_TRUE(contains(r.output, app.string() + ": rejected (")) << r.output;
            EXPECT_TRUE(contains(r.output, c.reason)) << r.output;
        }
        // Removed so that the next case's makeApp starts from nothing at the same path.
        fs::remove_all(app);
    }
}

// A bundle signed with a valid but foreign key fails against the installation's certificate.
TEST_F(Tools, OnlyTheInstallationsKeyIsAccepted) {
    fs::path app = makeApp("Acme");
    ASSERT_EQ(sign(app, *stranger_).status, 0);
    Result r = tool("spctl", {"--assess", "--verbose", app.string()});
    EXPECT_EQ(r.status, 3);
    EXPECT_TRUE(contains(r.output, "not signed with the installation's signing key")) << r.output;

    // The same application passes for an installation whose certificate is the stranger's.
    Result other = runWith({"VX_SIGNING_CERT=" + stranger_->certificate.string()}, kToolsBin / "spctl",
                           {"--assess", app.string()});
    // Only VX_SIGNING_CERT is set here, pointing at the stranger's certificate, and the same
    // bundle passes. Acceptance therefore follows the certificate in the environment.
    EXPECT_EQ(other.status, 0) << other.output;

    // Without a certificate nothing is accepted.
    Result none = runWith({"VX_SYSTEM_ROOT=" + root().string()}, kToolsBin / "spctl", {"--assess", app.string()});
    // With no VX_SIGNING_CERT there is no certificate to read, and spctl rejects with a reason
    // that says so.
    EXPECT_EQ(none.status, 3);
    EXPECT_TRUE(contains(none.output, "cannot read the certificate")) << none.output;
}

// Plain is never signed and Missing.app is never made. For both, spctl gives 3 and codesign gives
// 1, and only the unsigned one is reported as not signed.
TEST_F(Tools, UnsealedOrMissingApplicationsAreNeitherAcceptedNorDisplayed) {
    fs::path app = makeApp("Plain");
    for (const fs::path& p : {app, root() / "Applications/Missing.app"}) {
        EXPECT_EQ(tool("spctl", {"--assess", "--verbose", p.string()}).status, 3);
        EXPECT_EQ(tool("codesign", {"--display", "--verbose=2", p.string()}).status, 1);
    }
    EXPECT_TRUE(contains(tool("codesign", {"--display", "--verbose=2", app.string()}).output,
                         "code object is not signed at all"));
}

// A key from one identity paired with the other identity's certificate is refused and leaves no
// manifest behind. Then an Info.plist with an empty dictionary, and so no identifier, makes
// signing fail as well.
TEST_F(Tools, SigningNeedsAKeyThatBelongsToTheCertificateAndABundleIdentifier) {
    fs::path app = makeApp("Acme");
    Result mismatched =
        tool("vx-sign", {app.string(), stranger_->key.string(), installation_->certificate.string()});
    EXPECT_EQ(mismatched.status, 1);
    EXPECT_TRUE(contains(mismatched.output, "does not belong to the certificate")) << mismatched.output;
    EXPECT_FALSE(fs::exists(app / kManifestFile));

    writeFile(app / "Contents/Info.plist", "<plist version=\"1.0\"><dict></dict></plist>");
    EXPECT_EQ(sign(app, *installation_).status, 1);
}

// hdiutil create packs a folder into an image. attach must reproduce the contents, link targets
// and execute bits at the mount point, and record the mount under var/db/hdiutil/mounts in the
// system root.
TEST_F(Tools, ADiskImageAttachesAtItsMountPointAndDetachesWithoutTrace) {
    fs::path source = folder_ / "volume";
    writeFile(source / "Acme.app/Contents/MacOS/Acme", "binary", fs::perms::owner_all);
    writeFile(source / "Acme.app/Contents/Info.plist", "plist");
    fs::create_symlink("Contents/MacOS/Acme", source / "Acme.app/run");
    fs::path image = folder_ / "Acme-2.dmg";
    ASSERT_EQ(tool("hdiutil", {"create", "-srcfolder", source.string(), image.string()}).status, 0);

    // The mount point exists before attach, so the test can show that detach leaves it in place
    // and empty.
    fs::path mount = folder_ / "tmp/dmg_orvessa_native";
    fs::create_directories(mount);
    Result attach = tool("hdiutil", {"attach", "-nobrowse", "-quiet", "-mountpoint", mount.string(), image.string()});
    ASSERT_EQ(attach.status, 0) << attach.output;
    EXPECT_EQ(attach.output, "");  // -quiet
    EXPECT_EQ(readAll(mount / "Acme.app/Contents/Info.plist"), "plist");
    EXPECT_EQ(fs::read_symlink(mount / "Acme.app/run"), "Contents/MacOS/Acme");
    EXPECT_NE(fs::status(mount / "Acme.app/Contents/MacOS/Acme").permissions() & fs::perms::owner_exec,
              fs::perms::none);
    EXPECT_FALSE(fs::is_empty(root() / "var/db/hdiutil/mounts"));

    // A second attach at the same place is refused while the first holds it.
    EXPECT_EQ(tool("hdiutil", {"attach", "-nobrowse", "-quiet", "-mountpoint", mount.string(), image.string()}).status, 1);

    Result detach = tool("hdiutil", {"detach", mount.string(), "-quiet"});
    ASSERT_EQ(detach.status, 0) << detach.output;
    EXPECT_TRUE(fs::is_directory(mount));  // it was there before the attach
    EXPECT_TRUE(fs::is_empty(mount));
    EXPECT_TRUE(fs::is_empty(root() / "var/db/hdiutil/mounts"));
    // A second detach finds no recorded mount and fails. The image file itself is kept.
    EXPECT_EQ(tool("hdiutil", {"detach", mount.string(), "-quiet"}).status, 1);
    EXPECT_TRUE(fs::exists(image));
}

// Each refused run gives 1 with its reason and leaves the mount point absent or empty.
TEST_F(Tools, HdiutilRefusesWhatItCannotMount) {
    fs::path mount = folder_ / "mnt";
    fs::path notAnImage = folder_ / "notes.dmg";
    writeFile(notAnImage, "just text\n");
    struct Case {
        std::string what;
        std::vector<std::string> arguments;
        std::string reason;
    };
    const std::vector<Case> cases{
        {"a missing image", {"attach", "-quiet", "-mountpoint", mount.string(), folder_ / "none.dmg"},
         "No such file or directory"},
        {"a file that is no image", {"attach", "-quiet", "-mountpoint", mount.string(), notAnImage.string()},
         "image not recognized"},
        {"an unknown option", {"attach", "-shadow", notAnImage.string()}, "usage"},
        {"a detach of nothing attached", {"detach", mount.string(), "-quiet"}, "No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Result r = tool("hdiutil", c.arguments);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.output, c.reason)) << r.output;
        EXPECT_FALSE(fs::exists(mount) && !fs::is_empty(mount));
    }

    // A mount point that already holds files is left alone.
    fs::path source = folder_ / "volume";
    writeFile(source / "a", "a");
    fs::path image = folder_ / "ok.dmg";
    ASSERT_EQ(tool("hdiutil", {"create", "-srcfolder", source.string(), image.string()}).status, 0);
    // A file already in the mount point makes attach refuse. That file stays as it was, and the
    // image's file a is not copied in.
    writeFile(mount / "mine", "keep");
    EXPECT_EQ(tool("hdiutil", {"attach", "-quiet", "-mountpoint", mount.string(), image.string()}).status, 1);
    EXPECT_EQ(readAll(mount / "mine"), "keep");
    EXPECT_FALSE(fs::exists(mount / "a"));
}

// ditto creates every missing parent of the target and keeps contents, link targets and the
// executable's mode. A copy of a signed bundle must still pass spctl, so nothing the seal covers
// may change in the copy.
TEST_F(Tools, DittoCopiesATreeWithModesAndLinksCreatingParents) {
    fs::path app = makeApp("Acme");
    fs::path target = folder_ / "deep/new/place/Acme.app";
    Result r = tool("ditto", {app.string(), target.string()});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(readAll(target / "Contents/Resources/strings.txt"), "hello\n");
    EXPECT_EQ(fs::read_symlink(target / "Contents/current"), "Resources/strings.txt");
    EXPECT_EQ(fs::status(target / "Contents/MacOS/Acme").permissions(),
              fs::status(app / "Contents/MacOS/Acme").permissions());

    // A sealed application copied with ditto still passes.
    ASSERT_EQ(sign(app, *installation_).status, 0);
    fs::path copy = folder_ / "copy/Acme.app";
    ASSERT_EQ(tool("ditto", {app.string(), copy.string()}).status, 0);
    EXPECT_EQ(tool("spctl", {"--assess", "--verbose", copy.string()}).status, 0);

    // A missing source gives 1 with the usual message, and so does the -V option.
    Result missing = tool("ditto", {folder_ / "none", target.string()});
    EXPECT_EQ(missing.status, 1);
    EXPECT_TRUE(contains(missing.output, "No such file or directory"));
    EXPECT_EQ(tool("ditto", {"-V", app.string(), target.string()}).status, 1);
}

// xattr -w sets the quarantine attribute on the bundle folder, the executable and a nested file.
// Then -d -r must clear it from all three.
TEST_F(Tools, XattrRemovesTheQuarantineFromAWholeTree) {
    fs::path app = makeApp("Acme");
    const std::vector<fs::path> items{app, app / "Contents/MacOS/Acme", app / "Contents/Resources/deep/data.bin"};
    for (const fs::path& p : items)
        ASSERT_EQ(tool("xattr", {"-w", "com.apple.quarantine", "0081;5f1b;Safari;", p.string()}).status, 0);
    Result shown = tool("xattr", {"-p", "com.apple.quarantine", items[1].string()});
    EXPECT_EQ(shown.output, "0081;5f1b;Safari;\n");

    Result removal = tool("xattr", {"-d", "-r", "com.apple.quarantine", app.string()});
    EXPECT_EQ(removal.status, 0) << removal.output;
    // The attribute is looked up directly under the user. namespace name. getxattr returns a
    // negative value when the attribute is absent.
    for (const fs::path& p : items)
        EXPECT_LT(::getxattr(p.c_str(), "user.com.apple.quarantine", nullptr, 0), 0) << p;

    // Recursive removal of what is already gone succeeds; a single removal reports it as macOS does.
    EXPECT_EQ(tool("xattr", {"-d", "-r", "com.apple.quarantine", app.string()}).status, 0);
    Result single = tool("xattr", {"-d", "com.apple.quarantine", items[1].string()});
    EXPECT_EQ(single.status, 1);
    EXPECT_TRUE(contains(single.output, "No such xattr: com.apple.quarantine")) << single.output;
    // A recursive removal on a path that does not exist still fails.
    EXPECT_EQ(tool("xattr", {"-d", "-r", "com.apple.quarantine", folder_ / "none"}).status, 1);
}

// load writes a record named after the Label, holding the plist's absolute path and a line feed.
// The test's path is already absolute, so it reads back unchanged.
TEST_F(Tools, LaunchctlKeepsARecordOfLoadedAgents) {
    fs::path plist = folder_ / "uninstall-monitor.plist";
    writeFile(plist,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
              "<key>Label</key><string>vx.fixture.uninstall-monitor</string>"
              "<key>ProgramArguments</key><array><string>/bin/true</string></array>"
              "</dict></plist>\n");
    fs::path record = root() / "var/db/launchd/loaded/vx.fixture.uninstall-monitor";

    ASSERT_EQ(tool("launchctl", {"load", plist.string()}).status, 0);
    EXPECT_EQ(readAll(record), plist.string() + "\n");
    EXPECT_EQ(tool("launchctl", {"list"}).output, "vx.fixture.uninstall-monitor\n");
    // A second load finds the record already present and refuses without touching it.
    Result again = tool("launchctl", {"load", plist.string()});
    EXPECT_EQ(again.status, 1);
    EXPECT_TRUE(contains(again.output, "already loaded")) << again.output;

    ASSERT_EQ(tool("launchctl", {"unload", plist.string()}).status, 0);
    EXPECT_FALSE(fs::exists(record));
    // After unload removes the record, a second unload has nothing to remove and gives 1.
    Result twice = tool("launchctl", {"unload", plist.string()});
    EXPECT_EQ(twice.status, 1);
    EXPECT_TRUE(contains(twice.output, "Could not find specified service")) << twice.output;
}

// Every case must fail with "Invalid property list" and leave the records folder absent or empty.
TEST_F(Tools, LaunchctlRefusesWhatIsNoLaunchAgentDefinition) {
    auto plist = [](const std::string& body) {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + body + "</dict></plist>\n";
    };
    const std::vector<std::pair<std::string, std::string>> cases{
        {"no label", plist("<key>Program</key><string>/bin/true</string>")},
        {"no program", plist("<key>Label</key><string>a</string>")},
        {"empty arguments", plist("<key>Label</key><string>a</string><key>ProgramArguments</key><array/>")},
        {"a label that is a path", plist("<key>Label</key><string>../../x</string><key>Program</key><string>/bin/true</string>")},
        {"not a property list", "Label = a\n"},
        {"an array at the top", "<plist version=\"1.0\"><array><string>a</string></array></plist>"},
    };
    for (const auto& [what, text] : cases) {
        SCOPED_TRACE(what);
        fs::path file = folder_ / "agent.plist";
        writeFile(file, text);
        Result r = tool("launchctl", {"load", file.string()});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.output, "Invalid property list")) << r.output;
    }
    EXPECT_TRUE(contains(tool("launchctl", {"load", folder_ / "none.plist"}).output,
                         "No such file or directory"));
    EXPECT_FALSE(fs::exists(root() / "var/db/launchd/loaded") && !fs::is_empty(root() / "var/db/launchd/loaded"));
}

// The blank in the application's name checks that the executable's path reaches the start as one
// argument.
TEST_F(Tools, OpenStartsTheBundlesExecutableDetached) {
    fs::path app = makeApp("Opened App");
    fs::path started = folder_ / "started.pid";
    // The executable says it runs, then keeps running (as the same process) until it is ended.
    writeFile(app / "Contents/MacOS/Opened App",
              "#!/bin/sh\necho $$ > '" + started.string() + ".tmp'\nmv '" + started.string() + ".tmp' '" +
                  started.string() + "'\nexec sleep 300\n",
              fs::perms::owner_all);

    // Both the bare path and the -a form are tried. The script writes its pid to a .tmp file and
    // renames it, so the file appears only when complete. exec keeps the pid it wrote.
    for (const std::vector<std::string>& arguments : {std::vector<std::string>{app.string()},
                                                      std::vector<std::string>{"-a", app.string()}}) {
        fs::remove(started);
        // open must return while the application runs on: were the application holding open's output
        // pipe, this run would last as long as the application.
        Result r = tool("open", arguments);
        ASSERT_EQ(r.status, 0) << r.output;
        // Polls until the pid file appears, failing the test if it never does.
        ASSERT_TRUE(waitUntil([&] { return fs::exists(started); }));
        ProcessGuard application;
        application.hold(std::stoi(readAll(started)));
        // Signal 0 only checks that the process is alive; it sends nothing.
        EXPECT_EQ(::kill(application.pid(), 0), 0);
        EXPECT_TRUE(application.end());
    }
}

TEST_F(Tools, OpenRefusesAMissingBundleOrExecutable) {
    fs::path app = makeApp("Broken");
    fs::remove(app / "Contents/MacOS/Broken");
    fs::path noInfo = makeApp("NoInfo");
    fs::remove(noInfo / "Contents/Info.plist");
    struct Case {
        std::vector<std::string> arguments;
        std::string message;
    };
    const std::vector<Case> cases{
        {{(root() / "Applications/Missing.app").string()}, "does not exist"},
        {{"-a", app.string()}, "executable is missing"},
        {{noInfo.string()}, "not an application bundle"},
        {{"-b", "vx.test.Acme"}, "usage"},
    };
    for (const Case& c : cases) {
        Result r = tool("open", c.arguments);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.output, c.message)) << r.output;
    }
}

}  // namespace
}  // namespace outside::tools

namespace outside::tools {
namespace {

using namespace testing;  // NOLINT

// The stand-ins for chmod and chown, with the administrators' group set to one this machine has.
class Permissions : public ::testing::Test {
protected:
    // The administrators' group is the name of the test process's effective group, so the ACL
    // names a group that exists. store gets mode 755, so the search right that others have on it
    // is known.
    Permissions() {
        group* own = ::getgrgid(::getegid());
        if (own) administrators_ = own->gr_name;
        writeFile(folder_ / "store/kept", "x");
        writeFile(folder_ / "file", "x");
        fs::permissions(folder_ / "store", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                               fs::perms::others_read | fs::perms::others_exec);
    }
    platform::task::Result tool(const std::string& name, const std::vector<std::string>& arguments) const {
        // Only VX_ADMINISTRATORS_GROUP is set for these tools.
        return runWith({"VX_ADMINISTRATORS_GROUP=" + administrators_}, kToolsBin / name, arguments);
    }
    // getfacl --omit-header gives one entry per line, which the checks match between line feeds.
    std::string acl(const fs::path& path) const {
        return platform::task::run("/bin/getfacl", {"--omit-header", path.string()},
                                   platform::task::Output::standardOutput, platform::task::Lookup::asGiven)
            .output;
    }

    TemporaryFolder folder_;
    std::string administrators_;
};

// On store the entry becomes rwx, where x is the search that mode 755 already gives others. A
// default entry is also added so that new files inherit it. On the plain file the entry becomes
// rw- with no default.
TEST_F(Permissions, AnAccessEntryForAdminGivesTheAdministratorsGroupAPosixAcl) {
    ASSERT_FALSE(administrators_.empty());
    const std::string entry =
        "group:admin allow read,write,append,delete,readattr,writeattr,readextattr,writeextattr,add_file,file_inherit";
    auto result = tool("chmod", {"+a", entry, folder_ / "store", folder_ / "file"});
    ASSERT_EQ(result.status, 0) << result.output;
    // What the entry gives, and the search that the mode gives every other user: a member lacks nothing
    // that the mode alone would give it. Folders pass it on to what is made inside.
    const std::string store = acl(folder_ / "store");
    EXPECT_TRUE(contains(store, "\ngroup:" + administrators_ + ":rwx\n")) << store;
    EXPECT_TRUE(contains(store, "\ndefault:group:" + administrators_ + ":rwx\n")) << store;
    const std::string file = acl(folder_ / "file");
    EXPECT_TRUE(contains(file, "\ngroup:" + administrators_ + ":rw-\n")) << file;
    EXPECT_FALSE(contains(file, "default:")) << file;
    // A file made inside store after the chmod picks up the group entry from the default ACL.
    writeFile(folder_ / "store/later", "y");
    EXPECT_TRUE(contains(acl(folder_ / "store/later"), "\ngroup:" + administrators_ + ":rw")) << acl(folder_ / "store/later");
}

// Allow entries for other groups and users pass through. A deny entry, an unknown right, or an
// entry naming neither group nor user gives 1 with its reason.
TEST_F(Permissions, OtherEntriesAndRightsAndEveryOtherUsePassAsMacOSWouldHaveThem) {
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string said;  // part of the output
    };
    const std::string file = folder_ / "file";
    const Case cases[] = {
        {{"+a", "group:wheel allow read", file}, 0, ""},
        {{"+a", "user:nobody allow read,execute", file}, 0, ""},
        {{"+a", "group:admin deny write", file}, 1, "only \"allow\" entries are supported"},
        {{"+a", "group:admin allow fly", file}, 1, "unsupported right \"fly\""},
        {{"+a", "admin allow read", file}, 1, "names neither"},
    };
    for (const Case& c : cases) {
        auto result = tool("chmod", c.arguments);
        EXPECT_EQ(result.status, c.status) << c.arguments[1] << ": " << result.output;
        EXPECT_TRUE(contains(result.output, c.said)) << result.output;
    }
    const std::string entries = acl(folder_ / "file");
    // group:wheel is written into the ACL as group root.
    EXPECT_TRUE(contains(entries, "\ngroup:root:r--\n")) << entries;
    EXPECT_TRUE(contains(entries, "\nuser:nobody:r-x\n")) << entries;
    // Every other use is Linux's, its answers included.
    auto mode = tool("chmod", {"640", file});
    EXPECT_EQ(mode.status, 0) << mode.output;
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // An invalid mode fails with Linux chmod's own message.
    auto wrong = tool("chmod", {"nonsense", file});
    EXPECT_NE(wrong.status, 0);
    EXPECT_TRUE(contains(wrong.output, "invalid mode")) << wrong.output;
}

// Each case first hands the path to uid and gid 12345, runs chown, then checks the owner and
// group. wheel must give gid 0, and the purely numeric case passes through unchanged.
TEST_F(Permissions, ChownGivesTheGroupWheelAsGroupZero) {
    // Giving a file to another owner needs root, so the test is skipped otherwise.
    if (::geteuid() != 0) GTEST_SKIP() << "only root hands files to other owners";
    const fs::path file = folder_ / "file";
    const fs::path tree = folder_ / "store";
    struct Case {
        std::vector<std::string> arguments;
        fs::path path;
        uid_t owner;
        gid_t group;
    };
    const Case cases[] = {
        {{"root:wheel", file.string()}, file, 0, 0},
        {{":wheel", file.string()}, file, 12345, 0},
        {{"-R", "--", "root:wheel", tree.string()}, tree / "kept", 0, 0},
        {{"0:12345", file.string()}, file, 0, 12345},  // everything else as Linux's chown does it
    };
    for (const Case& c : cases) {
        ASSERT_EQ(::lchown(c.path.c_str(), 12345, 12345), 0);
        auto result = tool("chown", c.arguments);
        EXPECT_EQ(result.status, 0) << result.output;
        struct stat st {};
        ASSERT_EQ(::lstat(c.path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, c.owner) << c.arguments.front();
        EXPECT_EQ(st.st_gid, c.group) << c.arguments.front();
    }
}

}  // namespace
}  // namespace outside::tools
