// The update procedure against recording fakes of the assessment and the other programs that judge or
// start things, with the file programs (rm, mkdir, mv, cp, tar, hdiutil, ditto) handed on to the real
// ones: both roads, the refusals, the hostile update files, the background phase's endings, and the user
// data folder.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <thread>

#include "kestrane/Tests/selvane-tests/HandlerTesting.h"
#include "platform/task/ChildProcess.h"
#include "platform/testing/TemporaryFolder.h"

namespace selvane::testing {
namespace {

namespace fs = std::filesystem;
using platform::testing::readFile;
using platform::testing::writeFile;
using Lines = std::vector<std::string>;

const std::string kAwkwardName = "Acme \"Q\"; $(touch pwned) & 'x'";

std::vector<ProgramRun> operator+(std::vector<ProgramRun> a, const std::vector<ProgramRun>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The unpacking should keep no owner or mode that the update file names; they are taken back all the same.
std::vector<ProgramRun> checkRuns(const HostPaths& p) {
    return {{"/usr/sbin/chown", {"-R", "0:0", p.pending}},
            {"/bin/chmod", {"-R", "go-w", p.pending}},
            {"/usr/bin/xattr", {"-d", "-r", "com.apple.quarantine", p.pending}},
            {"/usr/sbin/spctl", {"--assess", "--verbose", p.pending}},
            {"/usr/bin/codesign", {"--display", "--verbose=2", p.pending}}};
}
std::vector<ProgramRun> diskImageRuns(const HostPaths& p) {
    return {{"/bin/rm", {"-rf", p.temp}},
            {"/bin/mkdir", {"-p", p.temp}},
            {"/bin/mkdir", {"-p", p.mount}},
            {"/usr/bin/hdiutil", {"attach", "-nobrowse", "-quiet", "-mountpoint", p.mount, p.temp + "/update-file.dmg"},
             false},
            {"/usr/bin/ditto", {p.mount + "/" + p.name + ".app", p.pending}},
            {"/usr/bin/hdiutil", {"detach", p.mount, "-quiet"}}};
}
std::vector<ProgramRun> archiveRuns(const HostPaths& p) {
    return {{"/bin/rm", {"-f", "-r", p.temp}},
            {"/bin/mkdir", {p.temp}},
            {"/usr/bin/tar",
             {"--extract", "--no-same-owner", "--no-same-permissions", "--no-overwrite-dir", "--file",
              p.temp + "/update-file", "--directory", p.temp}}};
}
std::vector<ProgramRun> backgroundRuns(const HostPaths& p, bool reopened = true) {
    std::vector<ProgramRun> runs{{"/bin/launchctl", {"unload", p.deployedMonitor}},
                                 {"/bin/rm", {"-f", "-r", p.deployedMonitor}},
                                 {"/bin/rm", {"-f", "-r", p.backup}},
                                 {"/bin/launchctl", {"unload", p.daemonDefinition}},
                                 {"/bin/rm", {"-f", "-r", p.daemonDefinition}},
                                 {"/bin/rm", {"-f", "-r", p.daemonBundle}},
                                 {"/bin/rm", {"-f", "-r", p.signatures}},
                                 {"/usr/bin/ditto", {p.pending, p.app}, false}};
    if (reopened) runs.push_back({"/usr/bin/open", {"-a", p.app}, false});
    return runs;
}
Lines backgroundLines(const HostPaths& p, const std::string& given) {
    return {"Client called updateTo: " + given,      "Updater: app is closed",    "Remove: " + p.backup,
            "Remove: " + p.daemonDefinition,         "Remove: " + p.daemonBundle, "Remove: " + p.signatures,
            "Updater: old app removed successfully", "Copied app successfully",   "Updater: temp cleaned",
            "Updater: update completed successfully"};
}
Lines operator+(Lines a, const Lines& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Sets or clears the immutable attribute; false where the file system or the rights do not allow it.
bool setImmutable(const std::string& path, bool on) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
}

// Runs a program of this system, not through the fakes; its status.
int runDirectly(const std::string& name, const std::vector<std::string>& arguments) {
    auto result = platform::task::run(RecordingPrograms::realProgram(name), arguments,
                                      platform::task::Output::standardOutputAndError, platform::task::Lookup::asGiven);
    EXPECT_EQ(result.status, 0) << name << ": " << result.output;
    return result.status;
}

class HostUpdate : public FakesTest {
protected:
    void SetUp() override {
        FakesTest::SetUp();
        for (const char* name : {"rm", "mkdir", "mv", "cp", "tar", "hdiutil", "ditto"}) programs.passThrough(name);
    }

    // An update file in the user's folders whose content is `stage`: a disk image (by the file's name) or
    // an archive of the application folder.
    std::string makeUpdateFile(const HostPaths& p, const std::string& updateFile, const std::string& stage) const {
        const std::string update = updates(p) + "/" + updateFile;
        fs::create_directories(updates(p));
        if (LibApiImpl::detectFileType(update) == "dmg") {
            runDirectly("hdiutil", {"create", "-srcfolder", stage, "-quiet", update});
        } else {
            runDirectly("tar", {"--create", "--file", update, "--directory", stage, p.name + ".app"});
        }
        return update;
    }
    static std::string updates(const HostPaths& p) { return p.root + "/Users/me/Library/Caches/Updates"; }

    // The installed application, an update file that holds the new one, and the user's data.
    std::string prepare(const HostPaths& p, const std::string& updateFile, bool immediate = false) {
        handler->setOwnerApplicationName(p.name);
        platform::testing::TemporaryFolder stage("vx-update-stage");
        const std::string app = stage / (p.name + ".app");
        writeFile(app + "/Contents/Info.plist", "new");
        writeFile(app + "/Contents/Resources/uninstall-monitor.plist", "monitor");
        if (immediate) fs::create_directories(app + "/Contents/Helpers/Orvessa for Trisk.app");
        writeFile(p.app + "/Contents/Info.plist", "old");
        fs::create_directories(p.root + "/Library/LaunchAgents");
        fs::create_directories(p.support);  // as every initialisation makes it
        writeFile(userData() + "/profile.json", "{}");
        return makeUpdateFile(p, updateFile, stage.path());
    }
    // What an unpacking would have left, for the background phase alone.
    static void placePending(const HostPaths& p) { writeFile(p.pending + "/Contents/Info.plist", "new"); }
    static std::string userData() {
        return platform::testing::testSystemRoot() + "/Users/me/Library/Orvessa for Trisk";
    }

    bool waitForLine(const std::string& line) const { return log.waitForSystemLine(line, std::chrono::seconds(30)); }
    // The reopening runs after the background phase has ended; a test waits for it so that it cannot land
    // in the next test's record.
    bool waitForReopenings(size_t count) const {
        return outside::tools::testing::waitUntil([&] {
            auto calls = programs.calls();
            return static_cast<size_t>(std::count_if(calls.begin(), calls.end(), [](const Call& c) {
                       return c.program == RecordingPrograms::fakeFor("/usr/bin/open");
                   })) >= count;
        });
    }
};

class HostUpdateNames : public HostUpdate, public ::testing::WithParamInterface<std::string> {};

TEST_P(HostUpdateNames, ADiskImageIsCopiedUnpackedCheckedThenInstalledInTheBackground) {
    const HostPaths p(GetParam());
    const std::string update = prepare(p, p.name + " \"2\"; $(id).DMG");
    programs.setOutput("hdiutil", "/dev/vxdisk\t" + p.mount);

    handler->updateTo(update);
    ASSERT_TRUE(waitForLine("Updater: update completed successfully"));
    const std::vector<ProgramRun> expected = diskImageRuns(p) + checkRuns(p) + backgroundRuns(p);
    ASSERT_TRUE(waitForCalls(expected.size()));
    expectRuns(expected);
    EXPECT_EQ(handlerLines(log),
              (Lines{"Client called updateTo: " + update + "!", "DMG attached, output: /dev/vxdisk\t" + p.mount,
                     "Deleted: " + userData() + "/profile.json"} +
               backgroundLines(p, p.pending)));
    // The update file is removed once its application passed, without a program.
    EXPECT_FALSE(fs::exists(update));
    EXPECT_TRUE(fs::is_directory(userData()));
    EXPECT_TRUE(fs::is_empty(userData()));
    EXPECT_EQ(readFile(p.app + "/Contents/Info.plist"), "new");
    EXPECT_FALSE(fs::exists(p.temp));
}

TEST_P(HostUpdateNames, AnArchiveIsCopiedUnpackedCheckedThenInstalledInTheBackgroundKeepingTheUpdateFile) {
    const HostPaths p(GetParam());
    const std::string update = prepare(p, p.name + "-2.tar.gz");

    handler->updateTo(update);
    ASSERT_TRUE(waitForLine("Updater: update completed successfully"));
    const std::vector<ProgramRun> expected = archiveRuns(p) + checkRuns(p) + backgroundRuns(p);
    ASSERT_TRUE(waitForCalls(expected.size()));
    expectRuns(expected);
    EXPECT_EQ(handlerLines(log), Lines{"Client called updateTo: " + update + "!"} + backgroundLines(p, update));
    EXPECT_EQ(readFile(userData() + "/profile.json"), "{}");
    EXPECT_TRUE(fs::exists(update));
    EXPECT_EQ(readFile(p.app + "/Contents/Info.plist"), "new");
}

TEST_P(HostUpdateNames, AnImmediateArchiveReplacesTheApplicationAtOnceWithoutWaitingForIt) {
    const HostPaths p(GetParam());
    const std::string update = prepare(p, p.name + "-2.tar", true);
    RunningHost running(p);

    handler->updateTo(update);
    expectRuns(archiveRuns(p) + checkRuns(p) +
               std::vector<ProgramRun>{{"/bin/launchctl", {"unload", p.deployedMonitor}},
                                       {"/bin/rm", {"-f", "-r", p.deployedMonitor}},
                                       {"/bin/rm", {"-f", "-r", p.app}},
                                       {"/bin/mv", {p.pending, p.app}},
                                       {"/bin/rm", {"-f", "-r", p.backup}},
                                       {"/bin/cp", {"-a", p.app, p.backup}},
                                       {"/usr/sbin/chown", {"root:wheel", p.deployedMonitor}},
                                       {"/bin/launchctl", {"load", p.deployedMonitor}},
                                       {"/bin/rm", {"-f", "-r", p.temp}},
                                       {"/usr/bin/open", {p.app}}});
    EXPECT_EQ(handlerLines(log), Lines{"Client called updateTo: " + update + "!"});
    EXPECT_EQ(readFile(userData() + "/profile.json"), "{}");
    EXPECT_EQ(readFile(p.app + "/Contents/Info.plist"), "new");
    EXPECT_FALSE(fs::exists(update));
}

INSTANTIATE_TEST_SUITE_P(Names, HostUpdateNames, ::testing::Values("Acme", kAwkwardName),
                         [](const auto& info) { return info.index == 0 ? std::string("Plain") : "Awkward"; });

TEST_F(HostUpdate, ARefusedAssessmentEndsTheUpdateAfterTheChecksLeavingEverythingInPlace) {
    for (const std::string file : {"Acme-2.dmg", "Acme-2.zip"}) {
        SCOPED_TRACE(file);
        resetSystemRoot();
        programs.clear();
        const HostPaths p("Acme");
        const std::string update = prepare(p, file);
        programs.setStatus("spctl", 3);
        log.clear();

        handler->updateTo(update);
        std::vector<Call> calls = programs.calls();
        ASSERT_GE(calls.size(), 3u);
        EXPECT_EQ(std::vector<Call>(calls.end() - 3, calls.end()),
                  (std::vector<Call>{{RecordingPrograms::fakeFor("xattr"), checkRuns(p)[2].arguments},
                                     {RecordingPrograms::fakeFor("spctl"), checkRuns(p)[3].arguments},
                                     {RecordingPrograms::fakeFor("codesign"), checkRuns(p)[4].arguments}}));
        EXPECT_EQ(handlerLines(log).back(), "Updater: refusing the update " + update + ": " + p.pending +
                                                " did not pass the signature assessment (status 3)");
        EXPECT_TRUE(fs::exists(update));
        EXPECT_TRUE(fs::exists(p.pending));
        EXPECT_EQ(readFile(p.app + "/Contents/Info.plist"), "old");
        EXPECT_EQ(readFile(userData() + "/profile.json"), "{}");
        // What stays of it is the service's alone.
        EXPECT_EQ(fs::status(p.temp).permissions(), fs::perms::owner_all);
    }
}

// A user that tests can hand files to, when they run as root.
constexpr uid_t kOtherUser = 12345;

// What was unpacked is changed before it is checked (the check's view of a failed or incomplete unpacking,
// or of something that should never have been unpacked): the update is refused before the assessment and
// nothing unpacked stays.
TEST_F(HostUpdate, AnUnpackedTreeThatIsNoPlainApplicationOrThatOthersCanChangeIsRefusedBeforeItIsChecked) {
    struct Case {
        const char* what;
        bool needsRoot;
        std::string (*shape)(const HostPaths&);  // bash, run once the update file is unpacked
        std::string (*why)(const HostPaths&);
        bool takenBack;  // the owners and modes were taken back before the refusal
    };
    const Case cases[] = {
        {"a symbolic link to a folder", false,
         [](const HostPaths& p) {
             return "rm -rf " + bashQuoted(p.pending) + "; mkdir -p " + bashQuoted(p.root + "/elsewhere/Acme.app/Contents") + "; ln -s " +
                    bashQuoted(p.root + "/elsewhere/Acme.app") + " " + bashQuoted(p.pending);
         },
         [](const HostPaths& p) { return p.pending + " is a symbolic link"; }, false},
        {"a file", false,
         [](const HostPaths& p) { return "rm -rf " + bashQuoted(p.pending) + "; echo x > " + bashQuoted(p.pending); },
         [](const HostPaths& p) { return p.pending + " is not a folder"; }, false},
        {"missing", false, [](const HostPaths& p) { return "rm -rf " + bashQuoted(p.pending); },
         [](const HostPaths& p) { return p.pending + " cannot be read: No such file or directory"; }, false},
        // Whoever can write the temporary folder can put another application in place after the checks.
        {"in a temporary folder that others can write", false,
         [](const HostPaths& p) { return "chmod 777 " + bashQuoted(p.temp); },
         [](const HostPaths& p) { return p.temp + " is writable by group or others"; }, false},
        {"in a temporary folder of another user", true,
         [](const HostPaths& p) { return "chown 12345:12345 " + bashQuoted(p.temp); },
         [](const HostPaths& p) { return p.temp + " is owned by user 12345"; }, false},
        // Whoever can write where the application is installed can put a link there once the old one is gone.
        {"for an applications folder that others can write", false,
         [](const HostPaths& p) { return "chmod o+w " + bashQuoted(fs::path(p.app).parent_path()); },
         [](const HostPaths& p) {
             return fs::path(p.app).parent_path().string() + " is writable by group or others";
         },
         false},
        // The fakes take nothing back, as a failed chown or chmod would.
        {"still writable by others inside", false,
         [](const HostPaths& p) { return "chmod 777 " + bashQuoted(p.pending + "/Contents/Info.plist"); },
         [](const HostPaths& p) { return p.pending + "/Contents/Info.plist is writable by group or others"; }, true},
        {"still owned by another user inside", true,
         [](const HostPaths& p) { return "chown 12345:12345 " + bashQuoted(p.pending + "/Contents"); },
         [](const HostPaths& p) { return p.pending + "/Contents is owned by user 12345"; }, true},
        // What the assessment would block on, or what others could use while it stayed.
        {"a FIFO inside", false, [](const HostPaths& p) { return "mkfifo " + bashQuoted(p.pending + "/Contents/pipe"); },
         [](const HostPaths& p) { return p.pending + "/Contents/pipe is a FIFO"; }, true},
        {"a set-user-ID file inside", false,
         [](const HostPaths& p) { return "chmod 4755 " + bashQuoted(p.pending + "/Contents/Info.plist"); },
         [](const HostPaths& p) { return p.pending + "/Contents/Info.plist is set-user-ID or set-group-ID"; }, true},
        {"a device node beside the application", true,
         [](const HostPaths& p) { return "mknod " + bashQuoted(p.temp + "/disk") + " b 8 0"; },
         [](const HostPaths& p) { return p.temp + "/disk is a device node"; }, true},
    };
    for (const Case& c : cases) {
        if (c.needsRoot && ::geteuid() != 0) continue;
        for (const std::string file : {"Acme-2.dmg", "Acme-2.zip"}) {
            SCOPED_TRACE(std::string(c.what) + ", " + file);
            resetSystemRoot();
            programs.clear();
            const HostPaths p("Acme");
            const std::string update = prepare(p, file);
            // Once the last unpacking program has done its part.
            const bool image = file.ends_with(".dmg");
            const std::string unpacker = image ? "hdiutil" : "tar";
            programs.setAction(unpacker, bashQuoted(RecordingPrograms::realProgram(unpacker)) + " \"$@\" || exit; " +
                                             (image ? "[[ $1 == detach ]] || exit 0; " : "") + c.shape(p));
            log.clear();

            handler->updateTo(update);
            EXPECT_EQ(handlerLines(log).back(), "Updater: refusing the update " + update + ": " + c.why(p));
            std::vector<std::string> after;  // the programs that ran once the update file was unpacked
            bool unpacked = false;
            for (const Call& call : programs.calls()) {
                const std::string name = fs::path(call.program).filename();
                if (unpacked) after.push_back(name);
                if (name == "tar" || (name == "hdiutil" && call.arguments[0] == "detach")) unpacked = true;
            }
            EXPECT_TRUE(unpacked);
            EXPECT_EQ(after, c.takenBack ? (std::vector<std::string>{"chown", "chmod"}) : std::vector<std::string>{});
            EXPECT_FALSE(contains(handlerLines(log), "Client called updateTo: " + p.pending));
            EXPECT_TRUE(fs::exists(update));
            EXPECT_FALSE(fs::exists(fs::symlink_status(p.temp)));
            EXPECT_EQ(readFile(p.app + "/Contents/Info.plist"), "old");
            EXPECT_EQ(readFile(userData() + "/profile.json"), "{}");
        }
    }
}

// An update file that is no regular file is refused before anything reads it: a FIFO would block the
// unpacking for good, a device could act on being opened, a link could lead anywhere.
TEST_F(HostUpdate, AnUpdateFileThatIsNoRegularFileIsRefusedBeforeAnythingReadsIt) {
    const HostPaths p("Acme");
    prepare(p, "Acme-2.tar");
    writeFile(p.root + "/secret.tar", "secret");
    ASSERT_EQ(::mkfifo((updates(p) + "/fifo.tar").c_str(), 0666), 0);
    fs::create_symlink(p.root + "/secret.tar", updates(p) + "/link.tar");
    struct Case {
        std::string path;
        std::string why;
    };
    ASSERT_EQ(::mkfifo((updates(p) + "/fifo.dmg").c_str(), 0666), 0);
    const Case cases[] = {
        {updates(p) + "/fifo.tar", "it is not a regular file but a FIFO"},
        {updates(p) + "/fifo.dmg", "it is not a regular file but a FIFO"},
        {"/dev/zero", "it is not a regular file but a device"},
        {updates(p) + "/link.tar", "it is a symbolic link"},
        {updates(p), "it is not a regular file but a folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        programs.clear();
        log.clear();
        handler->updateTo(c.path);
        EXPECT_EQ(handlerLines(log),
                  (Lines{"Client called updateTo: " + c.path + "!", "Updater: refusing the update " + c.path + ": " + c.why}));
        // Only the temporary folder was made.
        std::vector<ProgramRun> runs = LibApiImpl::detectFileType(c.path) == "dmg" ? diskImageRuns(p) : archiveRuns(p);
        runs.resize(2);
        expectRuns(runs);
    }
    EXPECT_EQ(readFile(p.app + "/Contents/Info.plist"), "old");
}
TEST_F(HostUpdate, WithoutAnOwnerNameNothingRuns) {
    handler->updateTo("/tmp/Acme-2.dmg");
    EXPECT_EQ(handlerLines(log), (Lines{"Client called updateTo: /tmp/Acme-2.dmg!", "ownerApplicationName is nil"}));
    EXPECT_TRUE(programs.calls().empty());
}

TEST_F(HostUpdate, ASecondUpdateIsRefusedWhileTheFirstOneWaitsForTheHostToQuit) {
    const HostPaths p("Acme");
    const std::string update = prepare(p, "Acme-2.tar");
    auto running = std::make_unique<RunningHost>(p);

    handler->updateTo(update);
    ASSERT_TRUE(waitForLine("Client called updateTo: " + update));
    const size_t before = programs.calls().size();
    log.clear();
    handler->updateTo(update);
    EXPECT_EQ(handlerLines(log),
              (Lines{"Client called updateTo: " + update + "!",
                     "Updater: refusing the update " + update +
                         ": an earlier update is still being installed; try again when it has finished"}));
    EXPECT_EQ(programs.calls().size(), before);

    ASSERT_TRUE(running->end());
    ASSERT_TRUE(waitForLine("Updater: update completed successfully"));
    ASSERT_TRUE(waitForReopenings(1));
    // Once the first has ended, the next one runs.
    writeFile(p.app + "/Contents/Info.plist", "old");
    log.clear();
    handler->updateTo(update);
    ASSERT_TRUE(waitForLine("Updater: update completed successfully"));
    EXPECT_EQ(handlerLines(log), Lines{"Client called updateTo: " + update + "!"} + backgroundLines(p, update));
    EXPECT_TRUE(waitForReopenings(2));
}

TEST_F(HostUpdate, AnInitialisationWhileAnUpdateIsBeingInstalledStoresTheNameAndLeavesTheApplicationAlone) {
    const HostPaths p("Acme");
    const std::string update = prepare(p, "Acme-2.tar");
    writeFile(p.bundledMonitor, "monitor");
    auto running = std::make_unique<RunningHost>(p);

    handler->updateTo(update);
    ASSERT_TRUE(waitForLine("Client called updateTo: " + update));
    const size_t before = programs.calls().size();
    log.clear();
    handler->initialize({"Acme", 7}, nullptr);
    // The name is stored all the same.
    EXPECT_EQ(handler->ownerApplicationName(), "Acme");
    const std::string skipped = "Not setting up the host application " + p.app +
                                ": an update is still being installed; the next initialize sets it up";
    EXPECT_EQ(handlerLines(log),
              (Lines{"Client called initialize: " + kestrane_api::InitOptions{"Acme", 7}.description(),
                     "Setting up " + p.support, skipped}));
    // Only the secure data store is made: nothing is assessed, run, copied or loaded from the application.
    const std::vector<Call> calls = programs.calls();
    EXPECT_EQ(std::vector<Call>(calls.begin() + static_cast<long>(before), calls.end()),
              (std::vector<Call>{{RecordingPrograms::fakeFor("/bin/mkdir"), {p.store}},
                                 {RecordingPrograms::fakeFor("/bin/chmod"),
                                  {"+a",
                                   "group:admin allow read,write,append,delete,readattr,writeattr,readextattr,"
                                   "writeextattr,add_file,file_inherit",
                                   p.store}}}));

    ASSERT_TRUE(running->end());
    ASSERT_TRUE(waitForLine("Updater: update completed successfully"));
    ASSERT_TRUE(waitForReopenings(1));
    // Once the update has ended, an initialisation sets the host up again.
    writeFile(p.app + "/Contents/Info.plist", "new");
    log.clear();
    handler->initialize({"Acme", 7}, nullptr);
    EXPECT_FALSE(contains(handlerLines(log), skipped));
    EXPECT_TRUE(contains(handlerLines(log), "trisk-plugin.crx setup"));
}

// A client's update runs programs on what the client sent for as long as they take: the other clients'
// commands go on meanwhile, and a second update or the installation sequence waits for its end.
TEST_F(HostUpdate, AnUpdateHoldsUpNoOtherCommandWhileItsProgramsRun) {
    const HostPaths p("Acme");
    const std::string update = prepare(p, "Acme-2.tar");
    // The unpacking waits until the test lets it go on.
    const std::string gate = p.root + "/gate";
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    programs.setAction("tar", "echo unpacking >> " + bashQuoted(p.root + "/unpacking") + "; read -r _ < " +
                                  bashQuoted(gate) + "; " + RecordingPrograms::passOn("tar"));
    std::thread updating([&] { handler->updateTo(update); });
    ASSERT_TRUE(outside::tools::testing::waitUntil([&] { return fs::exists(p.root + "/unpacking"); }));

    log.clear();
    // Other clients' commands, on a thread of their own so that a held lock shows as a time-out, not a hang.
    auto others = std::async(std::launch::async, [&] {
        handler->startFiltering();
        handler->setWhitelistedDomains({"shop.example.org"});
        handler->updateTo(update);
        handler->initialize({"Acme", 7}, nullptr);
    });
    const bool served = others.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    platform::testing::writeFile(gate, "go\n");
    updating.join();
    others.wait();
    ASSERT_TRUE(served) << "the other commands waited for the update's programs";
    const Lines lines = handlerLines(log);
    EXPECT_TRUE(contains(lines, "Client called startFiltering!"));
    EXPECT_TRUE(contains(lines, "Updater: refusing the update " + update +
                                    ": an earlier update is still being installed; try again when it has finished"));
    EXPECT_TRUE(contains(lines, "Not setting up the host application " + p.app +
                                    ": an update is still being installed; the next initialize sets it up"));
    ASSERT_TRUE(waitForLine("Updater: update completed successfully"));
    EXPECT_EQ(readFile(p.app + "/Contents/Info.plist"), "new");
    EXPECT_TRUE(waitForReopenings(1));
}

// A watcher of the client swaps the update file's folder for a link to where a file of the same name waits,
// once the update file has been read: the update goes on, and the file elsewhere stays.
TEST_F(HostUpdate, TheUpdateFileIsRemovedOnlyWhereItWasReadEvenWhenItsFolderIsSwappedForALink) {
    struct Case {
        std::string file;
        bool immediate;
        const char* swapper;  // the fake that swaps, a program that runs after the file was read
    };
    const Case cases[] = {{"Acme-2.dmg", false, "codesign"}, {"Acme-2.tar", true, "launchctl"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        resetSystemRoot();
        programs.clear();
        const HostPaths p("Acme");
        const std::string update = prepare(p, c.file, c.immediate);
        const std::string folder = updates(p), victim = p.root + "/victim";
        writeFile(victim + "/" + c.file, "victim");
        programs.setAction(c.swapper, "[[ -L " + bashQuoted(folder) + " ]] || { mv " + bashQuoted(folder) + " " +
                                          bashQuoted(folder + ".moved") + " && ln -s " + bashQuoted(victim) + " " +
                                          bashQuoted(folder) + "; }");
        log.clear();

        handler->updateTo(update);
        if (!c.immediate) {
            ASSERT_TRUE(waitForLine("Updater: update completed successfully"));
        }
        EXPECT_TRUE(contains(handlerLines(log), "Updater: leaving the update file " + update +
                                                    " in place: a symbolic link is on the way to it"));
        EXPECT_EQ(readFile(victim + "/" + c.file), "victim");
        EXPECT_TRUE(fs::exists(folder + ".moved/" + c.file));
        EXPECT_EQ(readFile(p.app + "/Contents/Info.plist"), "new");
        ASSERT_TRUE(waitForReopenings(1));
        programs.setAction(c.swapper, "");
    }
}

struct Ending {
    std::promise<std::optional<UpdateError>> promise;
    LibApiImpl::UpdateCompletion completion() {
        return [this](std::optional<UpdateError> e) { promise.set_value(e); };
    }
    std::optional<UpdateError> get() {
        auto future = promise.get_future();
        if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) throw std::runtime_error("no end");
        return future.get();
    }
};


TEST_F(HostUpdate, AFailedCopyKeepsTheNewApplicationAndReportsTheInstallFailed) {
    const HostPaths p("Acme");
    prepare(p, "Acme-2.tar");
    placePending(p);
    programs.setStatus("ditto", 1);
    Ending ending;
    handler->nativeUpdateTo("/ignored", ending.completion());
    EXPECT_EQ(ending.get(), UpdateError::installFailed);

    expectRuns(backgroundRuns(p, false));
    Lines expected = backgroundLines(p, "/ignored");
    expected.resize(expected.size() - 3);
    expected.push_back("Ditto failed with exit code 1");
    expected.push_back("Updater: the new application stays in " + p.temp + ", update not installed");
    EXPECT_EQ(handlerLines(log), expected);
    EXPECT_EQ(readFile(p.pending + "/Contents/Info.plist"), "new");
}

TEST_F(HostUpdate, AHostThatDoesNotQuitInTimeStopsTheBackgroundPhaseBeforeItRemovesAnything) {
    const HostPaths p("Acme");
    handler = std::make_shared<LibApiImpl>(quickTiming(std::chrono::milliseconds(200)));
    prepare(p, "Acme-2.tar");
    placePending(p);
    RunningHost running(p);
    Ending ending;
    handler->nativeUpdateTo(p.pending, ending.completion());
    EXPECT_EQ(ending.get(), UpdateError::appStillRunning);
    EXPECT_EQ(handlerLines(log),
              (Lines{"Client called updateTo: " + p.pending, "Updater: timeout waiting for app to close",
                     "Updater: target app still running, aborting update"}));
    EXPECT_TRUE(programs.calls().empty());
    EXPECT_TRUE(fs::exists(p.pending));
    EXPECT_TRUE(fs::exists(p.app + "/Contents/Info.plist"));
}

TEST_F(HostUpdate, TheBackgroundPhaseEndsAsFailedWithoutAHandlerOrAnOwnerName) {
    const HostPaths p("Acme");
    {
        LibApiImpl unshared(quickTiming());  // no shared owner: the background phase cannot reach it
        unshared.setOwnerApplicationName("Acme");
        Ending ending;
        unshared.nativeUpdateTo(p.pending, ending.completion());
        EXPECT_EQ(ending.get(), UpdateError::installFailed);
    }
    Ending ending;
    handler->nativeUpdateTo(p.pending, ending.completion());
    EXPECT_EQ(ending.get(), UpdateError::installFailed);
    EXPECT_EQ(handlerLines(log), (Lines{"Client called updateTo: " + p.pending, "Updater deallocated, aborting update",
                                        "Client called updateTo: " + p.pending, "ownerApplicationName is nil"}));
    EXPECT_TRUE(programs.calls().empty());
}

TEST_F(HostUpdate, AnOldApplicationThatCannotBeRemovedStopsTheUpdateBeforeTheCopy) {
    const HostPaths p("Acme");
    prepare(p, "Acme-2.tar");
    placePending(p);
    const std::string locked = p.app + "/Contents/Info.plist";
    if (!setImmutable(locked, true)) GTEST_SKIP() << "the immutable attribute cannot be set here";
    Ending ending;
    handler->nativeUpdateTo(p.pending, ending.completion());
    std::optional<UpdateError> end = ending.get();
    setImmutable(locked, false);
    EXPECT_EQ(end, UpdateError::installFailed);
    std::vector<ProgramRun> removals = backgroundRuns(p);
    removals.resize(removals.size() - 2);
    expectRuns(removals);
    EXPECT_EQ(handlerLines(log).back(), "Updater: failed to remove old app: Operation not permitted");
    EXPECT_TRUE(fs::exists(p.pending));
}

TEST(DetectFileType, ComparesTheLastComponentsExtensionInLowerCase) {
    const std::pair<const char*, const char*> cases[] = {
        {"/Users/me/Acme-2.DMG", "dmg"},
        {"/Users/me/Acme-2.dmg", "dmg"},
        {"Acme.ZiP", "zip"},
        {"/Users/me/Acme-2.tar.gz", "unknown"},
        {"/Users/me/update", "unknown"},
        {"/Users/me.dmg/update", "unknown"},
        {"/Users/me/Acme-2.dmg/", "dmg"},
        {"", "unknown"},
        {"/Users/me/Acme.dmg.zip", "zip"},
    };
    for (const auto& [path, type] : cases) EXPECT_EQ(LibApiImpl::detectFileType(path), type) << path;
}

TEST_F(HostUpdate, WaitingForTheHostComparesTheBundlePathExactly) {
    const HostPaths p("Acme");
    RunningHost running(p);
    EXPECT_FALSE(handler->waitForAppToQuit(p.app, std::chrono::milliseconds(50)));
    EXPECT_TRUE(handler->waitForAppToQuit(p.root + "/Applications/Acme Two.app", std::chrono::seconds(5)));
    EXPECT_FALSE(handler->waitForAppToQuit(p.root + "/Applications/Acme Two.app", std::chrono::milliseconds(0)));
    EXPECT_EQ(handlerLines(log), (Lines{"Updater: timeout waiting for app to close", "Updater: app is closed",
                                        "Updater: timeout waiting for app to close"}));
}

// The user data folder, emptied as root in a folder the user controls.
class UserAppData : public ::testing::Test {
protected:
    platform::testing::TemporaryFolder base;
    platform::log::Capture log;
    const std::string folder = base / "a/Orvessa for Trisk";
    const std::string update = base / "a/b/c/update.dmg";
};

TEST_F(UserAppData, EverythingBelowTheFolderGoesDeepestFirstAndTheFolderStays) {
    writeFile(folder + "/.hidden", "h");
    writeFile(folder + "/Pkg.app/Contents/Info.plist", "p");
    writeFile(folder + "/sub/inner/deep.txt", "d");
    writeFile(folder + "/top.txt", "t");
    writeFile(base / "outside/keep.txt", "k");
    fs::create_symlink(base / "outside", folder + "/link");
    const bool locked = setImmutable(folder + "/sub/inner/deep.txt", true);

    LibApiImpl().cleanUserAppData(update);
    if (fs::exists(folder + "/sub/inner/deep.txt")) setImmutable(folder + "/sub/inner/deep.txt", false);
    const Lines expected{"Deleted: " + folder + "/top.txt",
                         "Deleted: " + folder + "/sub/inner/deep.txt",
                         "Deleted: " + folder + "/sub/inner",
                         "Deleted: " + folder + "/sub",
                         "Deleted: " + folder + "/link",
                         "Deleted: " + folder + "/Pkg.app/Contents/Info.plist",
                         "Deleted: " + folder + "/Pkg.app/Contents",
                         "Deleted: " + folder + "/Pkg.app",
                         "Deleted: " + folder + "/.hidden"};
    EXPECT_EQ(log.systemLines(), expected);
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(fs::is_empty(folder));
    EXPECT_EQ(readFile(base / "outside/keep.txt"), "k");  // the link went, not what it pointed at
    if (!locked) GTEST_SKIP() << "the immutable attribute cannot be set here; the rest passed";
}

TEST_F(UserAppData, AMissingFolderIsLoggedAndAFolderThatIsALinkIsNotFollowed) {
    LibApiImpl().cleanUserAppData(update);
    EXPECT_EQ(log.systemLines(), Lines{"Folder does not exist at " + folder});

    writeFile(base / "elsewhere/important", "i");
    fs::create_directories(base / "a");
    fs::create_symlink(base / "elsewhere", folder);
    log.clear();
    LibApiImpl().cleanUserAppData(update);
    EXPECT_EQ(log.systemLines(), Lines{"Not emptying " + folder + ": it is a symbolic link"});
    EXPECT_EQ(readFile(base / "elsewhere/important"), "i");
}

// Links that the user puts on the update's path, where another user's data folder of the same name waits.
TEST_F(UserAppData, NoLinkOnTheWayToTheFolderIsFollowed) {
    struct Case {
        const char* what;
        std::string update;  // these three below a fresh folder
        std::string link;
        std::string target;
        std::string folder;  // the folder that the update names
        bool refused;        // else the user's own folder there is emptied
    };
    const std::vector<Case> cases{
        {"the update's great-grandparent, the folder's parent", "a/b/c/update.dmg", "a", "victim",
         "a/Orvessa for Trisk", true},
        {"a folder further up", "g/a/b/c/update.dmg", "g", "victim", "g/a/Orvessa for Trisk", true},
        {"the folder's parent, to a file", "a/b/c/update.dmg", "a", "victim/Orvessa for Trisk/secret",
         "a/Orvessa for Trisk", true},
        {"the folder itself, to a file", "a/b/c/update.dmg", "a/Orvessa for Trisk",
         "victim/Orvessa for Trisk/secret", "a/Orvessa for Trisk", true},
        // Resolved through the link, the update's path would climb out to the victim's folder.
        {"the update's grandparent, which the path climbs back out of", "a/b/c/update.dmg", "a/b", "victim/x",
         "a/Orvessa for Trisk", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        platform::testing::TemporaryFolder root;
        const std::vector<std::string> secrets{root / "victim/Orvessa for Trisk/secret",
                                               root / "victim/a/Orvessa for Trisk/secret"};
        for (const std::string& secret : secrets) writeFile(secret, "s");
        fs::create_directories(root / "victim/x/c");
        if (!c.refused) writeFile(root / c.folder + "/own", "o");
        fs::create_directories(fs::path(root / c.link).parent_path());
        fs::create_symlink(root / c.target, root / c.link);
        log.clear();

        LibApiImpl().cleanUserAppData(root / c.update);
        const std::string folder = root / c.folder;
        EXPECT_EQ(log.systemLines(), Lines{c.refused ? "Not emptying " + folder + ": it is a symbolic link"
                                                     : "Deleted: " + folder + "/own"});
        for (const std::string& secret : secrets) EXPECT_EQ(readFile(secret), "s") << secret;
    }
}

TEST_F(UserAppData, AnItemThatCannotBeDeletedIsLoggedAndTheRestGoes) {
    writeFile(folder + "/locked/file", "f");
    writeFile(folder + "/other", "o");
    // An append-only folder keeps its entries; the immutable flag is the only one cleared.
    int fd = ::open((folder + "/locked").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int flags = 0;
    bool set = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && ((flags |= FS_APPEND_FL), true) &&
               ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    if (!set) {
        if (fd >= 0) ::close(fd);
        GTEST_SKIP() << "the append-only attribute cannot be set here";
    }
    LibApiImpl().cleanUserAppData(update);
    flags &= ~FS_APPEND_FL;
    ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    ::close(fd);
    EXPECT_EQ(log.systemLines(), (Lines{"Deleted: " + folder + "/other",
                                        "Failed to delete " + folder + "/locked/file: Operation not permitted",
                                        "Failed to delete " + folder + "/locked: Operation not permitted"}));
}

// Lowers this process's limit of open descriptors while it lives.
class DescriptorLimit {
public:
    explicit DescriptorLimit(rlim_t limit) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = std::min(limit, saved_.rlim_cur);
        set_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;
    bool set() const { return set_; }

private:
    rlimit saved_{};
    bool set_ = false;
};

TEST_F(UserAppData, AFolderNestedFarDeeperThanTheDescriptorLimitIsEmptiedDeepestFirst) {
    constexpr int kLevels = 400;
    std::vector<std::string> folders;  // each level, from the top down
    for (int i = 0; i < kLevels; ++i) folders.push_back(i == 0 ? std::string("d") : folders.back() + "/d");
    writeFile(folder + "/" + folders.back() + "/deep.txt", "d");
    writeFile(folder + "/" + folders[1] + "/side.txt", "s");

    Lines expected{"Deleted: " + folder + "/" + folders[1] + "/side.txt",
                   "Deleted: " + folder + "/" + folders.back() + "/deep.txt"};
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) expected.push_back("Deleted: " + folder + "/" + *it);
    {
        DescriptorLimit limit(64);
        ASSERT_TRUE(limit.set());
        LibApiImpl().cleanUserAppData(update);
    }
    EXPECT_EQ(log.systemLines(), expected);
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(fs::is_empty(folder));
}

}  // namespace
}  // namespace selvane::testing
