// The peer requirement: which credentials pass, and what the kernel reports for a socket's peer.
#include "platform/xpc/PeerCheck.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "platform/testing/TemporaryFolder.h"

namespace platform::xpc {
namespace {

// Checks `PeerRequirement::refusal` against a table of cases, where a refusal with a value means
// the peer is turned away. The folder tree built here has "linked" as a symbolic link to "real",
// so an executable under real/apps can be checked against a folder named through linked/apps.
TEST(PeerCheck, RequirementDecidesByUserAndExecutableFolder) {
    platform::testing::TemporaryFolder folder("vx-peer");
    std::filesystem::create_directories(folder / "real/apps");
    std::filesystem::create_symlink(folder / "real", folder / "linked");
    const std::string apps = folder / "real/apps";

    using Ids = std::optional<std::vector<std::uint32_t>>;
    // `users` as nullopt admits any user, while an empty list admits nobody. In `peer`, the first
    // field is the user id (0 is root in the cases below), and `executablePath` empty stands for
    // an executable that could not be read.
    struct Case {
        const char* what;
        Ids users;
        std::vector<std::string> folders;
        PeerCredentials peer;
        bool allowed;
    };
    // The expected results pin the folder rules. A folder matches whole path components only, so
    // "/opt/vx" does not cover "/opt/vxevil" or "/opt/vx" itself. A trailing slash changes
    // nothing, "/" covers every path, and a relative folder matches nothing. An empty executable
    // path passes for user 0 alone, and that user must still be in the list.
    const Case cases[] = {
        {"any user, allowed folder", std::nullopt, {"/opt/vx"}, {501, 10, "/opt/vx/bin/tool"}, true},
        {"listed user", Ids{{0, 501}}, {"/opt/vx"}, {501, 10, "/opt/vx/tool"}, true},
        {"unlisted user", Ids{{0}}, {"/opt/vx"}, {501, 10, "/opt/vx/tool"}, false},
        {"nobody allowed", Ids{std::vector<std::uint32_t>{}}, {"/"}, {0, 10, "/bin/true"}, false},
        {"outside every folder", std::nullopt, {"/opt/vx", "/Applications"}, {501, 10, "/tmp/tool"}, false},
        {"a folder that only shares a prefix", std::nullopt, {"/opt/vx"}, {501, 10, "/opt/vxevil/tool"}, false},
        {"the folder itself", std::nullopt, {"/opt/vx"}, {501, 10, "/opt/vx"}, false},
        {"a folder given with a trailing slash", std::nullopt, {"/opt/vx/"}, {501, 10, "/opt/vx/tool"}, true},
        {"the root folder", std::nullopt, {"/"}, {501, 10, "/anything"}, true},
        {"no folders", std::nullopt, {}, {501, 10, "/opt/vx/tool"}, false},
        {"a relative folder is ignored", std::nullopt, {"opt/vx"}, {501, 10, "opt/vx/tool"}, false},
        {"a folder through a symbolic link", std::nullopt, {folder / "linked/apps"}, {501, 10, apps + "/tool"}, true},
        {"an unreadable executable of another user", std::nullopt, {"/"}, {501, 10, ""}, false},
        {"an unreadable executable of root", std::nullopt, {"/opt/vx"}, {0, 10, ""}, true},
        {"an unreadable executable of root, root not allowed", Ids{{501}}, {"/"}, {0, 10, ""}, false},
    };
    for (const Case& c : cases) {
        PeerRequirement requirement(c.users, c.folders);
        // `what` labels the case in the failure message, since a loop gives every case the same
        // source line.
        EXPECT_EQ(!requirement.refusal(c.peer).has_value(), c.allowed) << c.what;
    }
}

// `socketpair` joins two ends inside this process, so the peer the kernel reports for `fds[0]` is
// this very process.
TEST(PeerCheck, TheKernelNamesTheProcessAtTheOtherEnd) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // Credentials are read before both ends are closed, and the closes come before any ASSERT so
    // that a failure returns without leaking descriptors.
    auto peer = peerCredentials(fds[0]);
    ::close(fds[0]);
    ::close(fds[1]);
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->processId, ::getpid());
    EXPECT_EQ(peer->userId, ::getuid());
    // On Linux, /proc/self/exe is the link to this process's own executable, the path the peer's
    // `executablePath` should hold.
    EXPECT_EQ(peer->executablePath, std::filesystem::read_symlink("/proc/self/exe").string());
    // An invalid descriptor yields an empty result rather than credentials.
    EXPECT_FALSE(peerCredentials(-1));
}

}  // namespace
}  // namespace platform::xpc
