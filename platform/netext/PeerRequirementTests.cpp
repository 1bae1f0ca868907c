/*
 * Checks peerRefusal against a table of fixed credentials and requirements, checks folder matching
 * through a symbolic link, and checks peerCredentials and checkPeer on a real socket pair whose
 * peer is this very process.
 */
#include "platform/netext/PeerRequirement.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "platform/testing/TemporaryFolder.h"

namespace platform::netext {
namespace {

TEST(PeerRequirement, UserAndExecutableFolder) {
    const PeerCredentials peer{501, 42, "/Applications/Acme.app/Contents/MacOS/Acme"};
    struct Case {
        const char* name;
        PeerRequirement requirement;
        PeerCredentials peer;
        std::optional<std::string> refusal;
    };
    // Every refusal starts with describe's text for pid 42 and uid 501; each case appends its own
    // executable and reason.
    const std::string prefix = "peer (pid 42, uid 501, executable ";
    const Case cases[] = {
        {"anyone", {{}, {}}, peer, std::nullopt},
        {"user listed", {{0, 501}, {}}, peer, std::nullopt},
        {"user not listed", {{0}, {}}, peer, prefix + peer.executable + ") runs as a user that is not allowed"},
        {"folder", {{}, {"/Library", "/Applications"}}, peer, std::nullopt},
        {"folder with a slash", {{}, {"/Applications/"}}, peer, std::nullopt},
        {"root folder", {{}, {"/"}}, peer, std::nullopt},
        // A folder's name is no prefix of a sibling's.
        {"sibling folder", {{}, {"/Applications/Acme"}}, peer,
         prefix + peer.executable + ") runs from outside the allowed folders"},
        {"the folder itself", {{}, {"/Applications/Acme.app/Contents/MacOS/Acme"}}, peer,
         prefix + peer.executable + ") runs from outside the allowed folders"},
        {"no executable", {{}, {"/"}}, PeerCredentials{501, 42, ""},
         std::string("peer (pid 42, uid 501, executable unknown) has no executable that could be checked")},
        {"no executable, any folder", {{501}, {}}, PeerCredentials{501, 42, ""}, std::nullopt},
    };
    // On a failure, the case's name is printed, so the failing row can be found in the table.
    for (const Case& c : cases) EXPECT_EQ(peerRefusal(c.peer, c.requirement), c.refusal) << c.name;
}

TEST(PeerRequirement, AFolderReachedThroughALinkMatchesTheResolvedExecutable) {
    testing::TemporaryFolder folder;
    std::filesystem::create_directories(folder / "real/bin");
    std::filesystem::create_directory_symlink(folder / "real", folder / "link");
    // canonical also resolves any link above the temporary folder itself, so the path has the
    // shape that /proc would report for a real executable.
    const std::string resolved = std::filesystem::canonical(folder / "real").string() + "/bin/tool";
    // The requirement names the link while the executable names the resolved folder;
    // canonicalFolder brings the two together.
    EXPECT_EQ(peerRefusal({0, 1, resolved}, {{}, {folder / "link"}}), std::nullopt);
}

TEST(PeerRequirement, CredentialsOfAConnectedSocketAreThisProcesssOwn) {
    int pair[2];
    // Both ends of a socket pair carry the creating process's credentials, so the peer is this
    // test process.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    auto peer = peerCredentials(pair[0]);
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->pid, ::getpid());
    EXPECT_EQ(peer->uid, ::getuid());
    EXPECT_EQ(peer->executable, std::filesystem::read_symlink("/proc/self/exe").string());
    const std::string folder = std::filesystem::path(peer->executable).parent_path().string();
    EXPECT_EQ(checkPeer(pair[0], {{::getuid()}, {folder}}), std::nullopt);
    // The folder with "-elsewhere" appended only shares a prefix with the real folder, so
    // checkPeer returns a refusal, which counts as true here.
    EXPECT_TRUE(checkPeer(pair[0], {{}, {folder + "-elsewhere"}}));
    ::close(pair[0]);
    ::close(pair[1]);
}

}  // namespace
}  // namespace platform::netext
