// The peer requirement: which users, executables and folders pass, and what the kernel reports for a
// socket's peer.
#include "platform/xpc/PeerCheck.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "platform/testing/TemporaryFolder.h"

namespace platform::xpc {
namespace {

namespace fs = std::filesystem;
using Ids = std::vector<std::uint32_t>;

// A user that tests hand files to when they run as root.
constexpr uid_t kOtherUser = 12345;

// `lstat` does not follow links, so a symbolic link gets its own identity, not its target's.
FileIdentity identityOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return {st.st_dev, st.st_ino};
}

// A peer of this user and these groups that runs the file at `path`, as the kernel would report it.
PeerCredentials running(const std::string& path, uid_t user = 501, std::vector<gid_t> groups = {100}) {
    // Gives user 501 and group 100 unless told otherwise, and takes the identity from the file now
    // at `path`, so by default the peer passes the same-file check.
    return {user, 10, path, std::move(groups), identityOf(path)};
}

// Empty when the gid has no group entry; the user test needs a real name for `rootAndGroup`.
std::string groupName(gid_t gid) {
    group* entry = ::getgrgid(gid);
    return entry ? entry->gr_name : "";
}

// The members are initialized in declaration order, so `folder` exists before `apps`, `tool` and
// `other` are built from it.
class PeerRequirementTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::umask(022);
        platform::testing::writeFile(tool, "tool");
        fs::permissions(tool, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        platform::testing::writeFile(other, "other");
        // `linked` points at `real`, so `linked/apps` reaches `apps` through a symbolic link.
        fs::create_symlink(folder / "real", folder / "linked");
        // A link inside `apps` that points at `tool`, used by the same-file check.
        fs::create_symlink(tool, folder / "real/apps/link-to-tool");
    }

    platform::testing::TemporaryFolder folder{"vx-peer"};
    const std::string apps = folder / "real/apps";
    const std::string tool = apps + "/bin/tool";
    const std::string other = apps + "/bin/other";
};

TEST_F(PeerRequirementTest, TheUserRuleComesFirst) {
    const gid_t mine = ::getegid();
    const std::string myGroup = groupName(mine);
    ASSERT_FALSE(myGroup.empty());
    struct Case {
        const char* what;
        PeerUsers users;
        PeerCredentials peer;
        std::optional<std::string> reason;
    };
    // The refusal text names the group by its name, as read from the group database.
    const std::string notInGroup = "its user is neither root nor running with the group \"" + myGroup + "\"";
    // Root passes `rootAndGroup` even with no groups, and an empty group name lets only root
    // through. An empty list refuses even root. An executable with no path and no identity is
    // refused for user 501 but accepted for root, unless root is not listed; in that case the user
    // rule answers first.
    const Case cases[] = {
        {"any user", PeerUsers::anyUser(), running(tool, 501), std::nullopt},
        {"a listed user", PeerUsers::listed(Ids{0, 501}), running(tool, 501), std::nullopt},
        {"an unlisted user", PeerUsers::listed(Ids{0}), running(tool, 501), "its user is not allowed"},
        {"nobody listed, not even root", PeerUsers::listed(Ids{}), running(tool, 0), "its user is not allowed"},
        {"root by default", PeerUsers::rootAndGroup(myGroup), running(tool, 0, {}), std::nullopt},
        {"the group as primary group", PeerUsers::rootAndGroup(myGroup), running(tool, 501, {mine}), std::nullopt},
        {"the group as supplementary group", PeerUsers::rootAndGroup(myGroup),
         running(tool, 501, {mine + 1000, mine}), std::nullopt},
        {"not in the group", PeerUsers::rootAndGroup(myGroup), running(tool, 501, {mine + 1000}), notInGroup},
        {"a group that does not exist", PeerUsers::rootAndGroup("vx-no-such-group-here"), running(tool, 501, {mine}),
         "its user is neither root nor running with the group \"vx-no-such-group-here\" (there is no such group)"},
        {"root without a group", PeerUsers::rootAndGroup(""), running(tool, 0), std::nullopt},
        {"anyone else without a group", PeerUsers::rootAndGroup(""), running(tool, 501, {mine}),
         "its user is not root"},
        {"an unreadable executable of another user", PeerUsers::anyUser(), {501, 10, "", {100}, std::nullopt},
         "its executable cannot be read"},
        {"an unreadable executable of root", PeerUsers::anyUser(), {0, 10, "", {0}, std::nullopt}, std::nullopt},
        {"an unreadable executable of root, root not allowed", PeerUsers::listed(Ids{501}), {0, 10, "", {0}, std::nullopt},
         "its user is not allowed"},
    };
    // Every requirement allows `apps`, which `running(tool)` satisfies, so only the user rule
    // decides the outcome.
    for (const Case& c : cases) {
        PeerRequirement requirement(c.users, {apps});
        EXPECT_EQ(requirement.refusal(c.peer), c.reason) << c.what;
    }
}

// A folder reached through `linked` counts like the real one. Neither a folder that only shares a
// prefix, nor the executable's own path, nor a relative folder admits it.
TEST_F(PeerRequirementTest, TheExecutableMustBeTheFileAtItsPathBelowAnAllowedFolder) {
    struct Case {
        const char* what;
        std::vector<std::string> folders;
        PeerCredentials peer;
        std::optional<std::string> reason;
    };
    PeerCredentials elsewhere = running(tool);
    // The path still passes the folder rule, but the identity is another file's, so the file at
    // that path is not the one the peer runs.
    elsewhere.executable = identityOf(other);  // what a mount namespace of the peer's own would show
    // Nothing exists at this path, so the refusal ends with the system's error text.
    PeerCredentials missing = running(tool);
    missing.executablePath = apps + "/bin/gone";
    // The identity is the tool's, but `lstat` of `link-to-tool` gives the link's own inode, so the
    // two differ.
    PeerCredentials throughLink = running(tool);
    throughLink.executablePath = apps + "/link-to-tool";
    const Case cases[] = {
        {"below the folder", {apps}, running(tool), std::nullopt},
        {"below one of the folders", {"/opt/vx", apps}, running(tool), std::nullopt},
        {"a folder given with a trailing slash", {apps + "/"}, running(tool), std::nullopt},
        {"a folder through a symbolic link", {folder / "linked/apps"}, running(tool), std::nullopt},
        {"outside every folder", {"/opt/vx", apps + "/lib"}, running(tool), "its executable is not below an allowed folder"},
        {"a folder that only shares a prefix", {apps + "/bi"}, running(tool),
         "its executable is not below an allowed folder"},
        {"the folder itself", {tool}, running(tool), "its executable is not below an allowed folder"},
        {"no folders", {}, running(tool), "its executable is not below an allowed folder"},
        {"a relative folder is ignored", {"real/apps"}, running(tool), "its executable is not below an allowed folder"},
        {"another file at its path here", {apps}, elsewhere,
         "its executable is not the file at " + tool + " in this service's view of the file system"},
        {"nothing at its path here", {apps}, missing,
         "its executable is not at " + apps + "/bin/gone in this service's view of the file system: No such file or "
                                              "directory"},
        {"a symbolic link at its path here", {apps}, throughLink,
         "its executable is not the file at " + apps + "/link-to-tool in this service's view of the file system"},
    };
    for (const Case& c : cases) {
        PeerRequirement requirement(PeerUsers::anyUser(), c.folders);
        EXPECT_EQ(requirement.refusal(c.peer), c.reason) << c.what;
    }
}

// Checks owners and write bits from the executable up to the allowed folder, and no higher.
// Changing an owner needs root, so those cases are skipped otherwise.
TEST_F(PeerRequirementTest, NobodyButRootOrTheServicesUserMayBeAbleToChangeTheExecutableOrItsFolders) {
    struct Case {
        const char* what;
        bool needsRoot;
        std::function<void()> shape;
        std::optional<uid_t> serviceUser;
        std::optional<std::string> reason;
    };
    const std::string bin = apps + "/bin";
    // `lchown` changes the path itself, even when it is a symbolic link.
    auto chown = [](const std::string& path) { ASSERT_EQ(::lchown(path.c_str(), kOtherUser, kOtherUser), 0); };
    const Case cases[] = {
        {"an executable writable by others", false, [&] { fs::permissions(tool, fs::perms::others_write, fs::perm_options::add); },
         std::nullopt, tool + " is writable by group or others"},
        {"an executable writable by its group", false, [&] { fs::permissions(tool, fs::perms::group_write, fs::perm_options::add); },
         std::nullopt, tool + " is writable by group or others"},
        {"a folder on the way writable by others", false, [&] { fs::permissions(bin, fs::perms::all); }, std::nullopt,
         bin + " is writable by group or others"},
        {"the allowed folder writable by others", false, [&] { fs::permissions(apps, fs::perms::all); }, std::nullopt,
         apps + " is writable by group or others"},
        // Above the allowed folder, the installation answers for the folders.
        {"a folder above the allowed one writable by others", false,
         [&] { fs::permissions(folder / "real", fs::perms::all); }, std::nullopt, std::nullopt},
        {"an executable of another user", true, [&] { chown(tool); }, std::nullopt,
         tool + " belongs to user " + std::to_string(kOtherUser)},
        {"a folder on the way of another user", true, [&] { chown(bin); }, std::nullopt,
         bin + " belongs to user " + std::to_string(kOtherUser)},
        {"an executable and folders of the service's own user", true,
         [&] {
             chown(tool);
             chown(bin);
         },
         kOtherUser, std::nullopt},
    };
    for (const Case& c : cases) {
        if (c.needsRoot && ::geteuid() != 0) continue;
        SCOPED_TRACE(c.what);
        // Each case first restores the test's own owner and mode 0755 on `real`, `apps`, `bin` and
        // `tool`, undoing the previous case's changes.
        for (const std::string& path : {apps, bin, tool}) ASSERT_EQ(::lchown(path.c_str(), ::geteuid(), ::getegid()), 0);
        fs::permissions(folder / "real", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                             fs::perms::others_read | fs::perms::others_exec);
        for (const std::string& path : {apps, bin, tool})
            fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
        c.shape();
        // The service user defaults to the test's effective user. In the last case it is
        // `kOtherUser`, who owns `tool` and `bin`, while `apps` stays with root.
        PeerRequirement requirement(PeerUsers::anyUser(), {apps}, c.serviceUser.value_or(::geteuid()));
        EXPECT_EQ(requirement.refusal(running(tool)), c.reason);
    }
}

// Both ends of the pair belong to this process, so the kernel reports this process's own
// credentials.
TEST(PeerCheck, TheKernelNamesTheProcessAtTheOtherEnd) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // Read before the ends are closed, while the socket still has a peer.
    auto peer = peerCredentials(fds[0]);
    ::close(fds[0]);
    ::close(fds[1]);
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->processId, ::getpid());
    EXPECT_EQ(peer->userId, ::getuid());
    ASSERT_FALSE(peer->groupIds.empty());
    EXPECT_EQ(peer->groupIds.front(), ::getgid());
    // The reported path equals the target of `/proc/self/exe`, and the identity is taken from
    // `stat`, which follows that link to the running file.
    EXPECT_EQ(peer->executablePath, fs::read_symlink("/proc/self/exe").string());
    struct stat self {};
    ASSERT_EQ(::stat("/proc/self/exe", &self), 0);
    EXPECT_EQ(peer->executable, (FileIdentity{self.st_dev, self.st_ino}));
    // An invalid descriptor gives no credentials.
    EXPECT_FALSE(peerCredentials(-1));
}

}  // namespace
}  // namespace platform::xpc
