// The host installation and the updates with the real programs: the project's stand-ins for the macOS-only
// ones and Linux's own, on a signed host application built into the test system root.
#include <grp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "kestrane/Sources/util/TextForms.h"
#include "kestrane/Tests/selvane-tests/HandlerTesting.h"
#include "platform/task/ChildProcess.h"
#include "platform/testing/TemporaryFolder.h"

namespace selvane::testing {
namespace {

namespace fs = std::filesystem;
using outside::tools::testing::Identity;
using outside::tools::testing::ProcessGuard;
using outside::tools::testing::readAll;
using outside::tools::testing::waitUntil;
using platform::testing::writeFile;

// A name with a blank and quotation marks: every path built on it must reach the programs whole.
const std::string kName = "Acme \"Two\"";

class EndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        keys_ = new platform::testing::TemporaryFolder("vx-keys");
        identity_ = new Identity(outside::tools::testing::makeIdentity(keys_->path() + "/keys", "vx test signing"));
    }
    static void TearDownTestSuite() {
        delete identity_;
        delete keys_;
    }

    void SetUp() override {
        // The handler refuses applications that group or others can write: what the tests lay out is modest.
        ::umask(022);
        resetSystemRoot();
        ASSERT_TRUE(fs::is_empty(RecordingPrograms::folder())) << "no fake may stand in for the real programs";
        // The installation's signing certificate, where the assessment looks for it under the system root.
        fs::create_directories(p.root + "/Library/Security");
        fs::copy_file(identity_->certificate, p.root + "/Library/Security/vx-signing-certificate.pem");
        fs::create_directories(p.root + "/Library/LaunchAgents");
        auto built =
            outside::tools::testing::runWith({}, fs::path(VX_BINARY_DIR) / "outside/host-app/make-host-app",
                                             {"--root", p.root, "--name", kName, "--key", identity_->key.string(),
                                              "--cert", identity_->certificate.string(), "--updates", updates});
        ASSERT_EQ(built.status, 0) << built.output;
        handler->initialize({kName, 0}, nullptr);
    }

    std::string version() const { return readAll(p.app + "/Contents/Info.plist"); }
    static bool isVersion(const std::string& plist, const std::string& v) {
        return plist.find("<key>CFBundleShortVersionString</key>\n\t<string>" + v + "</string>") != std::string::npos;
    }
    int assess(const std::string& app) const {
        return platform::task::run("/usr/sbin/spctl", {"--assess", "--verbose", app},
                                   platform::task::Output::standardOutputAndError)
            .status;
    }
    std::string launchAgentRecord() const {
        return p.root + "/var/db/launchd/loaded/vx.fixture.Acme--Two-.uninstall-monitor";
    }
    std::string pidFile() const { return p.root + "/var/run/" + kName + ".pid"; }

    // The archive `from` unpacked and packed again as `name` from `members`, every entry owned by the user
    // 12345 and writable by everybody. Needs root.
    std::string repackedForAnotherOwner(const std::string& from, const std::string& name,
                                        const std::vector<std::string>& members) const {
        const std::string stage = p.root + "/stage";
        fs::create_directories(stage);
        auto run = [](const std::vector<std::string>& arguments) {
            auto result =
                platform::task::run("/usr/bin/tar", arguments, platform::task::Output::standardOutputAndError);
            EXPECT_EQ(result.status, 0) << result.output;
        };
        run({"--extract", "--file", from, "--directory", stage});
        std::vector<std::string> create{"--create",      "--file",   updates + "/" + name, "--owner=12345",
                                        "--group=12345", "--mode=go+w", "--directory", stage};
        create.insert(create.end(), members.begin(), members.end());
        run(create);
        fs::remove_all(stage);
        return updates + "/" + name;
    }
    // Every item of the tree (itself included) that another user than root owns, or that group or others
    // may write, found without following a link.
    static std::vector<std::string> changeableByOthers(const std::string& tree) {
        std::vector<std::string> found;
        auto judge = [&](const fs::path& path) {
            struct stat st {};
            if (::lstat(path.c_str(), &st) != 0 || st.st_uid != 0 || (!S_ISLNK(st.st_mode) && (st.st_mode & 022)))
                found.push_back(path.string());
        };
        judge(tree);
        for (const auto& entry : fs::recursive_directory_iterator(tree)) judge(entry.path());
        return found;
    }
    std::string installersLog() const { return p.root + "/var/log/" + kName + "-installers.log"; }

    // Opens the installed host application as a user would and holds it.
    void openHost(ProcessGuard& guard) {
        ASSERT_EQ(
            platform::task::run("/usr/bin/open", {"-a", p.app}, platform::task::Output::standardOutputAndError).status,
            0);
        ASSERT_TRUE(waitUntil([&] { return !readAll(pidFile()).empty(); }, std::chrono::seconds(30)));
        guard.hold(std::stoi(readAll(pidFile())));
    }
    // Waits for the host application that the update reopened (a pid other than `old`) and holds it.
    void holdReopened(ProcessGuard& guard, pid_t old) {
        ASSERT_TRUE(waitUntil(
            [&] {
                std::string text = readAll(pidFile());
                return !text.empty() && std::stoi(text) != old;
            },
            std::chrono::seconds(30)));
        guard.hold(std::stoi(readAll(pidFile())));
    }

    const HostPaths p{kName};
    const std::string updates = p.root + "/Users/me/Library/Caches/Updates";
    const std::string userData = p.root + "/Users/me/Library/Orvessa for Trisk";
    platform::log::Capture log;
    std::shared_ptr<LibApiImpl> handler = std::make_shared<LibApiImpl>(quickTiming(std::chrono::seconds(30)));

    static platform::testing::TemporaryFolder* keys_;
    static Identity* identity_;
};

platform::testing::TemporaryFolder* EndToEnd::keys_ = nullptr;
Identity* EndToEnd::identity_ = nullptr;

mode_t modeOf(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

TEST_F(EndToEnd, InitialisationRunsTheInstallerLoadsTheMonitorAndPlacesTheBrowserFilesReadOnlyForOthers) {
    EXPECT_EQ(readAll(p.root + "/var/log/" + kName + "-installers.log"), "Halvek\n");
    EXPECT_EQ(readAll(launchAgentRecord()), p.deployedMonitor + "\n");
    EXPECT_EQ(readAll(p.deployedMonitor), readAll(p.app + "/Contents/Resources/uninstall-monitor.plist"));
    EXPECT_EQ(assess(p.backup), 0);  // the backup copy kept everything the seal covers
    EXPECT_TRUE(fs::is_directory(p.store));
    for (const std::string& folder : {p.browser, p.extensions}) EXPECT_EQ(modeOf(folder), 0755u) << folder;
    for (const std::string& file : {p.installedPlugin, p.updatePlugin}) {
        EXPECT_EQ(modeOf(file), 0644u) << file;
        EXPECT_EQ(readAll(file), readAll(p.plugin));
    }
    // macOS's chmod +a and chown root:wheel worked: the administrators' group (sudo, by default) has its
    // access to the data store, and the launch agent went to group 0.
    auto exitCodeAfter = [&](const std::string& command) {
        const std::vector<std::string> lines = log.systemLines();
        auto at = std::find(lines.begin(), lines.end(), command);
        auto code = std::find_if(at, lines.end(), [](const std::string& l) { return l.starts_with("Shell exit code: "); });
        return code == lines.end() ? std::string("(not run)") : *code;
    };
    EXPECT_EQ(exitCodeAfter("Shell command! /usr/sbin/chown " + kestrane::util::bracketed({"root:wheel", p.deployedMonitor})),
              "Shell exit code: 0");
    EXPECT_EQ(exitCodeAfter("Shell command! /bin/chmod " +
                            kestrane::util::bracketed({"+a",
                                                       "group:admin allow read,write,append,delete,readattr,writeattr,"
                                                       "readextattr,writeextattr,add_file,file_inherit",
                                                       p.store})),
              "Shell exit code: 0");
    struct stat monitor {};
    ASSERT_EQ(::stat(p.deployedMonitor.c_str(), &monitor), 0);
    EXPECT_EQ(monitor.st_gid, 0u);
    if (!::getgrnam("sudo")) GTEST_SKIP() << "this machine has no group sudo; the rest passed";
    auto acl = platform::task::run("/bin/getfacl", {"--omit-header", p.store},
                                   platform::task::Output::standardOutput, platform::task::Lookup::asGiven);
    EXPECT_NE(acl.output.find("\ngroup:sudo:rwx\n"), std::string::npos) << acl.output;
    EXPECT_NE(acl.output.find("\ndefault:group:sudo:rwx\n"), std::string::npos) << acl.output;
}

TEST_F(EndToEnd, ATamperedInstalledApplicationGetsNoInstallerRunAndNoMonitorLoaded) {
    fs::remove(p.root + "/var/log/" + kName + "-installers.log");
    fs::remove(p.deployedMonitor);
    fs::remove(launchAgentRecord());
    writeFile(p.app + "/Contents/Resources/extra", "added after signing");

    handler->initialize({kName, 0}, nullptr);
    EXPECT_FALSE(fs::exists(p.root + "/var/log/" + kName + "-installers.log"));
    EXPECT_FALSE(fs::exists(p.deployedMonitor));
    EXPECT_FALSE(fs::exists(launchAgentRecord()));
    EXPECT_TRUE(fs::exists(p.installedPlugin));
}

TEST_F(EndToEnd, ADiskImageUpdateInstallsAndReopensTheNewVersionOnceTheRunningHostHasQuit) {
    ProcessGuard old, reopened;
    openHost(old);
    writeFile(userData + "/Cache/data", "x");
    writeFile(p.signatures + "/signatures.db", "s");
    writeFile(p.daemonDefinition, "daemon definition");
    writeFile(p.daemonBundle + "/Contents/Info.plist", "daemon");
    const std::string update = updates + "/" + kName + "-2.0.dmg";

    handler->updateTo(update);
    EXPECT_FALSE(fs::exists(update));
    EXPECT_TRUE(fs::is_directory(userData));
    EXPECT_TRUE(fs::is_empty(userData));
    EXPECT_TRUE(isVersion(readAll(p.pending + "/Contents/Info.plist"), "2.0"));
    EXPECT_TRUE(isVersion(version(), "1.0"));  // the running host is not replaced under its feet

    ASSERT_TRUE(old.end());
    ASSERT_TRUE(log.waitForSystemLine("Updater: update completed successfully", std::chrono::seconds(30)));
    holdReopened(reopened, old.pid());
    EXPECT_TRUE(isVersion(version(), "2.0"));
    EXPECT_EQ(assess(p.app), 0);
    for (const std::string& gone :
         {p.temp, p.backup, p.deployedMonitor, launchAgentRecord(), p.signatures, p.daemonDefinition, p.daemonBundle})
        EXPECT_FALSE(fs::exists(gone)) << gone;
    EXPECT_TRUE(reopened.end());
}

TEST_F(EndToEnd, AnArchiveUpdateInstallsAndReopensTheNewVersionAndKeepsTheUpdateFile) {
    ProcessGuard reopened;
    const std::string update = updates + "/" + kName + "-2.0.tar";
    handler->updateTo(update);
    ASSERT_TRUE(log.waitForSystemLine("Updater: update completed successfully", std::chrono::seconds(30)));
    holdReopened(reopened, 0);
    EXPECT_TRUE(isVersion(version(), "2.0"));
    EXPECT_EQ(assess(p.app), 0);
    EXPECT_TRUE(fs::exists(update));
    EXPECT_FALSE(fs::exists(p.temp));
    EXPECT_TRUE(reopened.end());
}

TEST_F(EndToEnd, AnImmediateArchiveReplacesTheRunningHostAtOnceAndRenewsTheMonitor) {
    ProcessGuard old, reopened;
    openHost(old);
    const std::string update = updates + "/" + kName + "-2.0-immediate.tar";

    handler->updateTo(update);
    EXPECT_TRUE(isVersion(version(), "2.0"));
    EXPECT_TRUE(fs::exists(p.app + "/Contents/Helpers/Orvessa for Trisk.app"));
    EXPECT_EQ(assess(p.app), 0);
    EXPECT_EQ(readAll(launchAgentRecord()), p.deployedMonitor + "\n");
    EXPECT_TRUE(isVersion(readAll(p.backup + "/Contents/Info.plist"), "2.0"));
    EXPECT_FALSE(fs::exists(update));
    EXPECT_FALSE(fs::exists(p.temp));
    holdReopened(reopened, old.pid());
    EXPECT_TRUE(old.end());
    EXPECT_TRUE(reopened.end());
}

// The archive names the owner of every entry, and root's tar and ditto keep it: the installed application must
// still be root's alone, or its owner could change it after the assessment.
TEST_F(EndToEnd, AnArchiveThatNamesAnotherOwnerInstallsAnApplicationOnlyRootCanChange) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root unpacks with the owners that an archive names";
    }
    for (const std::string& kind : {std::string("-2.0.tar"), std::string("-2.0-immediate.tar")}) {
        SCOPED_TRACE(kind);
        ProcessGuard reopened;
        log.clear();
        const std::string update = repackedForAnotherOwner(updates + "/" + kName + kind, "other-owner.tar",
                                                           {kName + ".app"});
        handler->updateTo(update);
        if (kind == "-2.0.tar") {
            ASSERT_TRUE(log.waitForSystemLine("Updater: update completed successfully", std::chrono::seconds(30)));
        }
        holdReopened(reopened, 0);
        EXPECT_TRUE(isVersion(version(), "2.0"));
        EXPECT_EQ(changeableByOthers(p.app), std::vector<std::string>{});
        fs::remove(installersLog());
        handler->initialize({kName, 0}, nullptr);
        EXPECT_EQ(readAll(installersLog()), "Halvek\n");
        EXPECT_TRUE(reopened.end());
        // The pid file of the reopened host must not pass for the next one's.
        fs::remove(pidFile());
    }
}

// An archive's "./" entry names an owner and a mode for the folder it is unpacked into; were they kept,
// that owner could put another application in place of the checked one, and everybody could reach what
// was unpacked before it was checked. The folder stays the service's alone.
TEST_F(EndToEnd, AnArchiveCannotHandTheTemporaryFolderToAnotherOwner) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root unpacks with the owners that an archive names";
    }
    ProcessGuard old, reopened;
    openHost(old);
    const std::string update = repackedForAnotherOwner(updates + "/" + kName + "-2.0.tar", "dot.tar", {"."});
    handler->updateTo(update);
    // The background phase waits for the running host: the temporary folder is still there.
    struct stat st {};
    ASSERT_EQ(::lstat(p.temp.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(changeableByOthers(p.pending), std::vector<std::string>{});
    ASSERT_TRUE(old.end());
    ASSERT_TRUE(log.waitForSystemLine("Updater: update completed successfully", std::chrono::seconds(30)));
    holdReopened(reopened, old.pid());
    EXPECT_TRUE(isVersion(version(), "2.0"));
    EXPECT_EQ(changeableByOthers(p.app), std::vector<std::string>{});
    EXPECT_TRUE(reopened.end());
}

// Every item below the folder, itself included, that would hand root to someone: a set-user-ID or
// set-group-ID file or folder, a device node, or an item of another owner than root. Links are not followed.
std::vector<std::string> dangerousItems(const std::string& tree) {
    std::vector<std::string> found;
    auto judge = [&](const fs::path& path) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return;
        const bool setId = !S_ISLNK(st.st_mode) && (st.st_mode & (S_ISUID | S_ISGID));
        if (setId || S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode) || st.st_uid != 0) found.push_back(path.string());
    };
    judge(tree);
    for (const auto& entry : fs::recursive_directory_iterator(tree)) judge(entry.path());
    return found;
}

// Hostile updates made by someone who is root on their own machine: every item owned by another user and
// writable by everybody (the "./" entry too), a set-user-ID copy of a program beside the application and
// the application's own executable made set-user-ID and set-group-ID; some also carry a device node through
// which others could read the disk and a FIFO, or an application whose seal no longer holds. Whether such
// an update is refused or installed, nothing set-user-ID, no device node and nothing of another owner is
// left anywhere under the system root, and nothing that was unpacked stays reachable by others.
TEST_F(EndToEnd, AHostileUpdateLeavesNothingThatHandsOutRootWhetherRefusedOrInstalled) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root makes and unpacks set-user-ID files, device nodes and other owners' files";
    }
    enum class Outcome { installed, refusedByTheChecks, refusedByTheAssessment };
    struct Case {
        const char* what;
        std::string source;  // the fixture's update that it starts from
        bool specialFiles;   // a device node beside the application and a FIFO inside it
        Outcome archive, diskImage;
    };
    const Case cases[] = {
        {"set-user-ID files and other owners", "-2.0.tar", false, Outcome::installed, Outcome::installed},
        // An attached disk image shows no device node or FIFO, as a nodev mount would not let one act.
        {"a device node and a FIFO as well", "-2.0.tar", true, Outcome::refusedByTheChecks, Outcome::installed},
        {"an application whose seal does not hold", "-2.0-tampered.tar", false, Outcome::refusedByTheAssessment,
         Outcome::refusedByTheAssessment},
    };
    for (const Case& c : cases) {
        for (const std::string suffix : {".tar", ".dmg"}) {
            SCOPED_TRACE(std::string(c.what) + ", " + suffix);
            const Outcome outcome = suffix == ".dmg" ? c.diskImage : c.archive;
            const std::string before = version();
            ProcessGuard reopened;
            platform::testing::TemporaryFolder stage("vx-hostile");
            auto run = [](const std::string& program, const std::vector<std::string>& arguments) {
                auto result = platform::task::run(program, arguments, platform::task::Output::standardOutputAndError);
                EXPECT_EQ(result.status, 0) << program << ": " << result.output;
            };
            run("/usr/bin/tar", {"--extract", "--file", updates + "/" + kName + c.source, "--directory", stage.path()});
            const std::string app = stage / (kName + ".app");
            fs::copy_file("/usr/bin/id", stage / "pwn");
            ASSERT_EQ(::chmod((stage / "pwn").c_str(), 04755), 0);
            const std::string executable = app + "/Contents/MacOS/" + kName;
            ASSERT_TRUE(fs::exists(executable));
            ASSERT_EQ(::chmod(executable.c_str(), 06755), 0);
            if (c.specialFiles) {
                ASSERT_EQ(::mknod((stage / "disk").c_str(), S_IFBLK | 0666, ::makedev(8, 0)), 0);
                ASSERT_EQ(::mkfifo((app + "/Contents/pipe").c_str(), 0666), 0);
            }
            run("/bin/chown", {"-R", "--no-dereference", "12345:12345", stage.path()});
            run("/bin/chmod", {"go+w", stage.path()});
            ASSERT_EQ(::chmod((stage / "pwn").c_str(), 04777), 0);  // chown took the bit away
            ASSERT_EQ(::chmod(executable.c_str(), 06777), 0);
            const std::string update = updates + "/hostile" + suffix;
            if (suffix == ".dmg") {
                run("/usr/bin/hdiutil", {"create", "-srcfolder", stage.path(), "-quiet", update});
            } else {
                run("/usr/bin/tar", {"--create", "--file", update, "--directory", stage.path(), "."});
            }
            log.clear();

            handler->updateTo(update);
            if (outcome == Outcome::installed) {
                ASSERT_TRUE(log.waitForSystemLine("Updater: update completed successfully", std::chrono::seconds(30)));
                holdReopened(reopened, 0);
                EXPECT_TRUE(isVersion(version(), "2.0"));
                EXPECT_EQ(changeableByOthers(p.app), std::vector<std::string>{});
                EXPECT_FALSE(fs::exists(p.temp));
            } else {
                const std::string last = log.systemLines().back();
                EXPECT_EQ(last.rfind("Updater: refusing the update " + update + ": ", 0), 0u) << last;
                if (outcome == Outcome::refusedByTheChecks) {
                    EXPECT_NE(last.find(" is a "), std::string::npos) << last;
                    EXPECT_FALSE(fs::exists(p.temp));
                } else {
                    EXPECT_NE(last.find("did not pass the signature assessment"), std::string::npos) << last;
                    // What stays of the refused update is the service's alone.
                    EXPECT_EQ(fs::status(p.temp).permissions(), fs::perms::owner_all);
                }
                EXPECT_EQ(version(), before);
            }
            EXPECT_EQ(dangerousItems(p.root), std::vector<std::string>{});
            EXPECT_TRUE(reopened.end());
            fs::remove(pidFile());
        }
    }
}

TEST_F(EndToEnd, ATamperedUpdateIsRefusedAndNothingIsReplaced) {
    const std::string update = updates + "/" + kName + "-2.0-tampered.tar";
    handler->updateTo(update);
    EXPECT_TRUE(isVersion(version(), "1.0"));
    EXPECT_EQ(assess(p.app), 0);
    EXPECT_TRUE(fs::exists(update));
    EXPECT_TRUE(fs::exists(p.pending));
    EXPECT_EQ(log.systemLines().back(), "Updater: refusing the update " + update + ": " + p.pending +
                                            " did not pass the signature assessment (status 3)");
}

}  // namespace
}  // namespace selvane::testing
