// The host installation that every initialisation runs, against recording fakes of the system programs.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "kestrane/Tests/selvane-tests/HandlerTesting.h"
#include "platform/testing/TemporaryFolder.h"

namespace selvane::testing {
namespace {

namespace fs = std::filesystem;
using platform::testing::readFile;
using platform::testing::writeFile;
using Lines = std::vector<std::string>;

// The access control entry that "chmod +a" adds to the new data store.
const std::string kAccess =
    "group:admin allow read,write,append,delete,readattr,writeattr,readextattr,writeextattr,add_file,file_inherit";
// Blanks, quotation marks, a semicolon, a command substitution: none of it may reach a shell.
const std::string kAwkwardName = "Acme \"Q\"; $(touch pwned) & 'x'";

// Takes the left list by value and appends, so a chain of + builds one ordered list of expected
// runs.
std::vector<ProgramRun> operator+(std::vector<ProgramRun> a, const std::vector<ProgramRun>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// mkdir without -p, then the ACL; these runs appear only while the store does not yet exist.
std::vector<ProgramRun> storeRuns(const HostPaths& p) {
    return {{"/bin/mkdir", {p.store}}, {"/bin/chmod", {"+a", kAccess, p.store}}};
}
std::vector<ProgramRun> assessmentRun(const HostPaths& p) {
    // The signature assessment whose status decides whether installers and the monitor are set up.
    return {{"/usr/sbin/spctl", {"--assess", "--verbose", p.app}}};
}
// Each daemon bundle's installer, run with the daemon name as its one argument; for "Halvek" this
// is daemons + "/Halvek.app/Contents/Library/installer".
std::string installerOf(const HostPaths& p, const std::string& daemon) {
    return p.daemons + "/" + daemon + ".app/Contents/Library/installer";
}
// The property list's copy from the backup into LaunchAgents is not a program run, so between cp
// and chown there is nothing to record; the handler copies it itself.
std::vector<ProgramRun> monitorRuns(const HostPaths& p) {
    return {{"/bin/rm", {"-f", "-r", p.backup}},
            {"/bin/cp", {"-a", p.app, p.backup}},
            {"/usr/sbin/chown", {"root:wheel", p.deployedMonitor}},
            {"/bin/launchctl", {"load", p.deployedMonitor}}};
}
// The browser's folders only: what an untrusted host application still gets.
std::vector<ProgramRun> browserFolderRuns(const HostPaths& p) {
    // mkdir -p and chmod 755 for the browser folder, then its External Extensions folder.
    return {{"/bin/mkdir", {"-p", p.browser}},
            {"/bin/chmod", {"755", p.browser}},
            {"/bin/mkdir", {"-p", p.extensions}},
            {"/bin/chmod", {"755", p.extensions}}};
}

std::string notCopyingLine(const HostPaths& p) {
    return "Not copying the browser extension " + p.plugin +
           ": it is not a regular file of a host application that passed its checks";
}

// After the folders, the extension is copied to both names and each copy is made readable by
// everyone with 644.
std::vector<ProgramRun> browserRuns(const HostPaths& p) {
    return browserFolderRuns(p) + std::vector<ProgramRun>{
            {"/bin/cp", {"-f", p.plugin, p.installedPlugin}},
            {"/bin/cp", {"-f", p.plugin, p.updatePlugin}},
            {"/bin/chmod", {"644", p.installedPlugin}},
            {"/bin/chmod", {"644", p.updatePlugin}}};
}

// The timestamp defaults to 7 to match the one initialize() passes.
std::string initializeLine(const std::optional<std::string>& name, std::int64_t timestamp = 7) {
    return "Client called initialize: " + kestrane_api::InitOptions{name, timestamp}.description();
}

class HostInstallation : public FakesTest {
protected:
    // A host application as far as the installation looks at it: its daemons and the uninstall monitor
    // in the backup copy that "cp -a" would have made.
    void prepare(const HostPaths& p, const std::vector<std::string>& daemons = {"Halvek"}) {
        // The recording programs do not copy or create anything, so the parts the handler reads
        // afterwards are written here by hand.
        fs::create_directories(p.app + "/Contents");
        // writeRecorder places a recording program at each installer path, so running it appears
        // among the calls.
        for (const std::string& d : daemons) programs.writeRecorder(installerOf(p, d));
        // Stands where "cp -a" would have put the monitor inside the backup; its text identifies
        // the deployed copy later.
        writeFile(p.bundledMonitor, "uninstall monitor of " + p.name);
        writeFile(p.plugin, "browser extension of " + p.name);
        fs::create_directories(p.root + "/Library/LaunchAgents");
        fs::create_directories(p.extensions);  // as "mkdir -p" would have made them
    }
    // Always passes timestamp 7 and a null second argument.
    void initialize(const std::optional<std::string>& name) { handler->initialize({name, 7}, nullptr); }
};

// Runs the same cases for a plain owner name and for kAwkwardName.
class HostInstallationNames : public HostInstallation, public ::testing::WithParamInterface<std::string> {};

TEST_P(HostInstallationNames, FirstAndSecondInitialisationRunExactlyTheseProgramsInOrder) {
    const HostPaths p(GetParam());
    prepare(p);

    // First initialisation: the store is created, the installer runs, the monitor is deployed and
    // loaded, and the extension is copied.
    initialize(p.name);
    expectRuns(storeRuns(p) + assessmentRun(p) + std::vector<ProgramRun>{{installerOf(p, "Halvek"), {"Halvek"}}} +
               monitorRuns(p) + browserRuns(p));
    EXPECT_EQ(handlerLines(log),
              (Lines{initializeLine(p.name), "Setting up " + p.support,
                     "Halvek installer path: " + installerOf(p, "Halvek"), "trisk-plugin.crx setup"}));
    EXPECT_TRUE(fs::is_directory(p.store));
    EXPECT_EQ(readFile(p.deployedMonitor), "uninstall monitor of " + p.name);
    EXPECT_EQ(handler->ownerApplicationName(), p.name);

    // The data store is left alone, the installers and the browser files run again, the monitor stays.
    programs.clear();
    log.clear();
    initialize(p.name);
    // No store runs because the store now exists, and no monitor runs because the first call
    // deployed the agent.
    expectRuns(assessmentRun(p) + std::vector<ProgramRun>{{installerOf(p, "Halvek"), {"Halvek"}}} + browserRuns(p));
    EXPECT_EQ(handlerLines(log), (Lines{initializeLine(p.name), "The application already has data in " + p.store,
                                        "Halvek installer path: " + installerOf(p, "Halvek"),
                                        "The uninstall monitor is already set up", "trisk-plugin.crx setup"}));
}

// Test names must be identifiers, so the parameters are labelled instead of named after their
// text.
INSTANTIATE_TEST_SUITE_P(Names, HostInstallationNames, ::testing::Values("Acme", kAwkwardName),
                         [](const auto& info) { return info.index == 0 ? std::string("Plain") : "Awkward"; });

TEST_F(HostInstallation, OnlyFoldersNamedDotAppInTheDaemonsFolderHaveTheirInstallerRun) {
    const HostPaths p("Acme");
    // The "a.apple" daemon becomes a folder named "a.apple.app" through installerOf, so it counts
    // like Halvek.
    prepare(p, {"Halvek", "a.apple"});
    writeFile(p.daemons + "/notes.txt", "not a daemon");
    writeFile(p.daemons + "/file.app", "a file, not a bundle");
    // An installer under a folder without the .app ending, which must not run.
    programs.writeRecorder(p.daemons + "/Other/Contents/Library/installer");

    initialize(p.name);
    std::vector<Call> installers;
    for (const Call& c : programs.calls())
        if (c.program.ends_with("/installer")) installers.push_back(c);
    // Only the two bundles' installers ran, in this order, each with its daemon name as argument.
    EXPECT_EQ(installers,
              (std::vector<Call>{{installerOf(p, "Halvek"), {"Halvek"}}, {installerOf(p, "a.apple"), {"a.apple"}}}));
    const Lines lines = handlerLines(log);
    EXPECT_TRUE(contains(lines, "a.apple installer path: " + installerOf(p, "a.apple")));
}

TEST_F(HostInstallation, WithoutADaemonsFolderTheMonitorAndBrowserStepsStillRun) {
    const HostPaths p("Acme");
    // No daemons are prepared, so the Daemons folder never exists.
    prepare(p, {});
    initialize(p.name);
    expectRuns(storeRuns(p) + assessmentRun(p) + monitorRuns(p) + browserRuns(p));
    EXPECT_EQ(handlerLines(log),
              (Lines{initializeLine(p.name), "Setting up " + p.support, "No daemons!", "trisk-plugin.crx setup"}));
}

// Each case starts from a fresh root and fixture state so the cases cannot see each other's agent
// or backup.
TEST_F(HostInstallation, TheUninstallMonitorIsSetUpOnlyWhileMissingAndLoadedOnlyWhenItsCopySucceeded) {
    struct Case {
        const char* what;
        bool deployed;  // the launch agent is already in place
        bool bundled;   // the backup copy holds the property list
        std::vector<ProgramRun> (*runs)(const HostPaths&);
        std::string (*line)(const HostPaths&);
    };
    const Case cases[] = {
        {"already set up", true, true, [](const HostPaths&) { return std::vector<ProgramRun>{}; },
         [](const HostPaths&) { return std::string("The uninstall monitor is already set up"); }},
        {"set up", false, true, monitorRuns, [](const HostPaths&) { return std::string(); }},
        {"property list missing", false, false,
         [](const HostPaths& p) {
             // The backup is still refreshed, but without a property list to copy, chown and
             // launchctl do not run.
             return std::vector<ProgramRun>{{"/bin/rm", {"-f", "-r", p.backup}}, {"/bin/cp", {"-a", p.app, p.backup}}};
         },
         [](const HostPaths& p) {
             return "Failed to copy the uninstall monitor " + p.bundledMonitor + " to " + p.deployedMonitor +
                    ": No such file or directory";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        resetSystemRoot();
        const HostPaths p("Acme");
        prepare(p, {});
        if (!c.bundled) fs::remove(p.bundledMonitor);
        if (c.deployed) writeFile(p.deployedMonitor, "deployed before");
        programs.clear();
        log.clear();

        initialize(p.name);
        expectRuns(storeRuns(p) + assessmentRun(p) + c.runs(p) + browserRuns(p));
        Lines expected{initializeLine(p.name), "Setting up " + p.support, "No daemons!"};
        // Each case's line sits between "No daemons!" and the browser step.
        if (!c.line(p).empty()) expected.push_back(c.line(p));
        expected.push_back("trisk-plugin.crx setup");
        EXPECT_EQ(handlerLines(log), expected);
        // An agent already in place is not overwritten.
        if (c.deployed) {
            EXPECT_EQ(readFile(p.deployedMonitor), "deployed before");
        }
    }
}

TEST_F(HostInstallation, AHostApplicationThatFailsTheAssessmentGetsNoInstallerRunAndNoAgentLoaded) {
    const HostPaths p("Acme");
    prepare(p);
    // Gives the spctl fake exit status 3, which appears in the logged reason.
    programs.setStatus("spctl", 3);
    initialize(p.name);
    // The browser folders are still made, but the extension is not copied from an application that
    // failed the check.
    expectRuns(storeRuns(p) + assessmentRun(p) + browserFolderRuns(p));
    EXPECT_EQ(handlerLines(log),
              (Lines{initializeLine(p.name), "Setting up " + p.support,
                     "The host application " + p.app +
                         " did not pass the signature assessment (status 3): its daemon installers and uninstall "
                         "monitor are not set up",
                     "trisk-plugin.crx setup", notCopyingLine(p)}));
    // No agent is deployed either.
    EXPECT_FALSE(fs::exists(p.deployedMonitor));
}

// Each case alters one property of the fixture's application. A non-empty reason means the handler
// must refuse it with that reason, and an empty reason means it must accept it.
TEST_F(HostInstallation, AHostApplicationThatOthersCanChangeGetsNoInstallerRunAndNoAgentLoaded) {
    // An arbitrary user id that the owner checks must reject.
    constexpr uid_t kOtherUser = 12345;
    struct Case {
        const char* what;
        bool needsRoot;
        void (*shape)(const HostPaths&);
        std::string (*why)(const HostPaths&);  // empty: the application is fine
    };
    const Case cases[] = {
        {"a symbolic link to a folder", false,
         [](const HostPaths& p) {
             fs::rename(p.app, p.root + "/elsewhere.app");
             fs::create_directory_symlink(p.root + "/elsewhere.app", p.app);
         },
         [](const HostPaths& p) { return p.app + " is a symbolic link"; }},
        {"a file", false,
         [](const HostPaths& p) {
             fs::remove_all(p.app);
             writeFile(p.app, "not a bundle");
         },
         [](const HostPaths& p) { return p.app + " is not a folder"; }},
        {"missing", false, [](const HostPaths& p) { fs::remove_all(p.app); },
         [](const HostPaths& p) { return p.app + " cannot be read: No such file or directory"; }},
        {"writable by group", false,
         [](const HostPaths& p) { fs::permissions(p.app, fs::perms::group_write, fs::perm_options::add); },
         [](const HostPaths& p) { return p.app + " is writable by group or others"; }},
        {"an installer writable by others", false,
         [](const HostPaths& p) {
             fs::permissions(installerOf(p, "Halvek"), fs::perms::others_write, fs::perm_options::add);
         },
         [](const HostPaths& p) { return installerOf(p, "Halvek") + " is writable by group or others"; }},
        {"a folder of another user inside", true,
         [](const HostPaths& p) { ASSERT_EQ(::lchown(p.daemons.c_str(), kOtherUser, kOtherUser), 0); },
         [](const HostPaths& p) { return p.daemons + " is owned by user 12345"; }},
        {"owned by another user", true,
         [](const HostPaths& p) { ASSERT_EQ(::lchown(p.app.c_str(), kOtherUser, kOtherUser), 0); },
         [](const HostPaths& p) { return p.app + " is owned by user 12345"; }},
        // Whoever can write to a folder above the application can rename it and put another in its place.
        {"in an applications folder writable by others", false,
         [](const HostPaths& p) {
             fs::permissions(fs::path(p.app).parent_path(), fs::perms::others_write, fs::perm_options::add);
         },
         [](const HostPaths& p) {
             return fs::path(p.app).parent_path().string() + " is writable by group or others";
         }},
        {"under a system root writable by group", false,
         [](const HostPaths& p) { fs::permissions(p.root, fs::perms::group_write, fs::perm_options::add); },
         [](const HostPaths& p) { return p.root + " is writable by group or others"; }},
        // A link's own mode means nothing, and the link itself is the service user's.
        {"a symbolic link inside", false,
         [](const HostPaths& p) { fs::create_directory_symlink(".", p.app + "/Contents/Current"); },
         [](const HostPaths&) { return std::string(); }},
    };
    for (const Case& c : cases) {
        // The two chown cases need root and are skipped otherwise.
        if (c.needsRoot && ::geteuid() != 0) continue;
        SCOPED_TRACE(c.what);
        resetSystemRoot();
        const HostPaths p("Acme");
        // The system root outlives the case: what a case opened there is closed again.
        struct RootModeBack {
            std::string root;
            ~RootModeBack() {
                fs::permissions(root, fs::perms::group_write | fs::perms::others_write, fs::perm_options::remove);
            }
        } rootModeBack{p.root};
        prepare(p);
        c.shape(p);
        programs.clear();
        log.clear();

        initialize(p.name);
        // Only the inner symbolic link case gets here; it must run everything an accepted
        // application runs.
        if (c.why(p).empty()) {
            expectRuns(storeRuns(p) + assessmentRun(p) +
                       std::vector<ProgramRun>{{installerOf(p, "Halvek"), {"Halvek"}}} + monitorRuns(p) +
                       browserRuns(p));
            continue;
        }
        // As for a failed assessment, which is not asked for.
        expectRuns(storeRuns(p) + browserFolderRuns(p));
        // The reason is placed into a fixed sentence and followed by the browser step and the
        // refusal to copy the extension.
        EXPECT_EQ(handlerLines(log),
                  (Lines{initializeLine(p.name), "Setting up " + p.support,
                         "The host application " + p.app + " is not safe to run from: " + c.why(p) +
                             ": its daemon installers and uninstall monitor are not set up",
                         "trisk-plugin.crx setup", notCopyingLine(p)}));
        // Neither the agent is deployed nor, as the runs show, the installers run.
        EXPECT_FALSE(fs::exists(p.deployedMonitor));
    }
}

TEST_F(HostInstallation, ABrowserExtensionThatIsALinkIsNotCopied) {
    // cp would follow the link and publish whatever it names, readable by everyone.
    const HostPaths p("Acme");
    prepare(p);
    fs::remove(p.plugin);
    // Points at Preferences, a folder resetSystemRoot keeps, so a cp following the link would
    // publish its content.
    fs::create_symlink(p.root + "/Library/Preferences", p.plugin);
    initialize(p.name);
    expectRuns(storeRuns(p) + assessmentRun(p) +
               std::vector<ProgramRun>{{installerOf(p, "Halvek"), {"Halvek"}}} + monitorRuns(p) +
               browserFolderRuns(p));
    auto lines = handlerLines(log);
    // The refusal comes last, after the browser folders are set up.
    EXPECT_EQ(lines.back(), notCopyingLine(p));
}

TEST_F(HostInstallation, NothingLeftInTheBrowserFoldersIsWrittenThrough) {
    // A folder that was writable by everyone may hold a link at the extension's name: cp would write through
    // it and chmod change its target.
    struct Case {
        const char* what;
        void (*shape)(const HostPaths&);
        std::string (*why)(const HostPaths&);  // empty: copied, the waiting link removed first
    };
    const Case cases[] = {
        {"links at both names", [](const HostPaths& p) {
             // Both names already point at one file outside the browser folders, so a cp that
             // followed them would overwrite it.
             fs::create_symlink(p.root + "/victim", p.installedPlugin);
             fs::create_symlink(p.root + "/victim", p.updatePlugin);
         },
         [](const HostPaths&) { return std::string(); }},
        // The fake chmod leaves it as it was, as a failed one would.
        {"an extensions folder still writable by others",
         [](const HostPaths& p) { fs::permissions(p.extensions, fs::perms::others_write, fs::perm_options::add); },
         [](const HostPaths& p) { return p.extensions + " is writable by group or others"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        resetSystemRoot();
        const HostPaths p("Acme");
        prepare(p);
        // The file the links point at; its text must survive every case.
        writeFile(p.root + "/victim", "victim");
        c.shape(p);
        programs.clear();
        log.clear();

        initialize(p.name);
        const auto trusted = storeRuns(p) + assessmentRun(p) +
                             std::vector<ProgramRun>{{installerOf(p, "Halvek"), {"Halvek"}}} + monitorRuns(p);
        if (c.why(p).empty()) {
            expectRuns(trusted + browserRuns(p));
            // symlink_status looks at the link itself, so this shows the waiting links were
            // removed rather than followed.
            EXPECT_FALSE(fs::exists(fs::symlink_status(p.installedPlugin)));
            EXPECT_FALSE(fs::exists(fs::symlink_status(p.updatePlugin)));
        } else {
            expectRuns(trusted + browserFolderRuns(p));
            // With the folder still open to others, the extension is not copied, and the refusal
            // gives the folder as the reason.
            EXPECT_EQ(handlerLines(log).back(), "Not copying the browser extension " + p.plugin + ": " + c.why(p));
        }
        // In both cases the target outside was neither written nor changed.
        EXPECT_EQ(readFile(p.root + "/victim"), "victim");
    }
}

TEST_F(HostInstallation, AnUnusableOwnerNameIsAbsentClearsTheEarlierOneAndRunsNothing) {
    const HostPaths acme("Acme");
    prepare(acme, {});
    // Absent, empty, dot names, names with a slash and names with a NUL byte are all refused
    // alike.
    for (const std::optional<std::string>& name :
         {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("."),
          std::optional<std::string>(".."), std::optional<std::string>("../x"), std::optional<std::string>("a/b"),
          // File-system calls would stop at the NUL byte and see another host's "Acme".
          std::optional<std::string>(std::string("Acme\0x", 6)), std::optional<std::string>(std::string(1, '\0'))}) {
        SCOPED_TRACE(name ? ::testing::PrintToString(*name) : "absent");
        // Accepting "Acme" first shows that each refused name also clears the name set before.
        initialize("Acme");
        ASSERT_EQ(handler->ownerApplicationName(), "Acme");
        programs.clear();
        log.clear();

        initialize(name);
        EXPECT_EQ(handler->ownerApplicationName(), std::nullopt);
        EXPECT_EQ(handlerLines(log),
                  (Lines{initializeLine(name), "The application name was not passed to the Selvane."}));
        // A refused name leads to no program runs at all.
        EXPECT_TRUE(programs.calls().empty());
    }
    // "../x" was not followed out of Application Support.
    EXPECT_FALSE(fs::exists(acme.root + "/Library/Application Support/x"));
}

TEST(OwnerApplicationName, TheAccessorKeepsOnlyAcceptedNames) {
    LibApiImpl handler;
    EXPECT_EQ(handler.ownerApplicationName(), std::nullopt);
    handler.setOwnerApplicationName("Acme Two");
    EXPECT_EQ(handler.ownerApplicationName(), "Acme Two");
    // The setter refuses the same names as initialize(), and a refused name leaves no name rather
    // than the earlier one.
    handler.setOwnerApplicationName("../etc");
    EXPECT_EQ(handler.ownerApplicationName(), std::nullopt);
    handler.setOwnerApplicationName("Acme Two");
    handler.setOwnerApplicationName(std::string("Acme\0x", 6));
    EXPECT_EQ(handler.ownerApplicationName(), std::nullopt);
}

}  // namespace
}  // namespace selvane::testing
