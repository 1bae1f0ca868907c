// The running extension against clients that attack it: an update file that would block whoever reads
// it, and a peer that runs its own program at an allowed path in a mount namespace of its own.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "kestrane/Tests/selvane-integration-tests/RunningExtension.h"
#include "platform/task/ChildProcess.h"
#include "platform/testing/ProgramProcess.h"

namespace selvane::testing {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;
const std::string kOptions = R"({"ownerApplicationName":"Acme","currentTimestamp":1700000000})";

std::string updateTo(const std::string& path) {
    return R"([{"commandName":"updateTo","payload":{"updateFilePath":")" + path + R"("}}])";
}

class HostileClientTest : public RunningExtension {};

// A FIFO with no writer, or an endless device, as the update file: unpacked as it was named, either would
// hold the update, and with it every command of every client, for good. Both are refused at once, and
// another client's command is served meanwhile.
TEST_F(HostileClientTest, AnUpdateFileThatWouldBlockIsRefusedAtOnceAndOtherClientsAreServed) {
    start();
    TestClient& attacker = connect();
    TestClient& other = connect();
    ASSERT_TRUE(initializeAndWait(attacker.service(), kOptions));
    const std::string fifo = root_ / "Users/me/update.tar";
    fs::create_directories(fs::path(fifo).parent_path());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    const struct {
        std::string path;
        std::string why;
    } cases[] = {
        {fifo, "it is not a regular file but a FIFO"},
        {"/dev/zero", "it is not a regular file but a device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        ASSERT_TRUE(executeAndWait(attacker.service(), updateTo(c.path)));
        EXPECT_TRUE(extension_->waitForLine("Updater: refusing the update " + c.path + ": " + c.why));
        ASSERT_TRUE(executeAndWait(other.service(), R"([{"commandName":"startFiltering","payload":{}}])"));
        EXPECT_TRUE(extension_->waitForLine("Client called startFiltering!", 1));
    }
    EXPECT_TRUE(extension_->running());
}

// Whether this machine lets an unprivileged user make a user and mount namespace.
bool unprivilegedNamespacesWork() {
    auto result = platform::task::run("/usr/bin/setpriv",
                                      {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/unshare", "-Urm",
                                       "/bin/true"},
                                      platform::task::Output::standardOutputAndError, platform::task::Lookup::asGiven);
    return result.status == 0;
}

// The user nobody mounts a folder of its own over the allowed Applications folder in a namespace of its own
// and runs its program from there: the path that the kernel reports for it lies in the allowed folder, but
// the file at that path, in the extension's view, is another one, so it is refused. The same user running
// the program that really lies there is accepted (every user is allowed here, as the attack assumes).
TEST_F(HostileClientTest, APeerThatMountsItsOwnProgramOverAnAllowedFolderIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as the user nobody";
    if (!unprivilegedNamespacesWork()) GTEST_SKIP() << "unprivileged user namespaces are not available here";

    // Everybody may pass through the extension's root and reach its socket.
    fs::permissions(root_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
    const std::string applications = root_ / "Applications";
    const std::string xpc = root_ / "xpc";
    fs::create_directories(applications);
    fs::create_directories(xpc);
    const std::string program = applications + "/peer";
    fs::copy_file(VX_XPC_TEST_PEER, program);

    platform::testing::TemporaryFolder own("vx-attacker");
    fs::permissions(own.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    fs::copy_file(VX_XPC_TEST_PEER, own / "peer");
    ASSERT_EQ(::chown(own.path().c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chown((own / "peer").c_str(), kNobody, kNobody), 0);

    start(extensionExecutable(),
          {"VX_XPC_FOLDER=" + xpc, "VX_PEER_EXECUTABLE_FOLDERS=" + applications, "VX_PEER_USER_IDS=any"});
    // The peer's own check of the extension: it runs from the build folder.
    const std::vector<std::string> peerSettings{"VX_XPC_FOLDER=" + xpc,
                                                "VX_PEER_EXECUTABLE_FOLDERS=" + std::string(VX_BINARY_DIR)};
    const std::vector<std::string> asNobody{"--reuid=65534", "--regid=65534", "--clear-groups"};

    {
        std::vector<std::string> arguments = asNobody;
        arguments.insert(arguments.end(), {program, "call", kMachService, "hello"});
        platform::testing::ProgramProcess genuine(platform::testing::reportingProgram("/usr/bin/setpriv", arguments, peerSettings));
        ASSERT_TRUE(extension_->waitForLine("New connection to extension!"));
        EXPECT_EQ(extension_->countStarting("xpc: refused peer pid " + std::to_string(genuine.pid())), 0);
    }

    std::vector<std::string> arguments = asNobody;
    arguments.insert(arguments.end(), {"/usr/bin/unshare", "-Urm", "/bin/sh", "-c",
                                       "mount --bind \"$1\" \"$2\" && exec \"$2/peer\" call \"$3\" hello", "sh",
                                       own.path(), applications, kMachService});
    platform::testing::ProgramProcess attacker(platform::testing::reportingProgram("/usr/bin/setpriv", arguments, peerSettings));
    EXPECT_TRUE(attacker.waitForOutputLine("error " + std::to_string(platform::xpc::kConnectionInvalid)));
    EXPECT_TRUE(extension_->waitForLine("xpc: refused peer pid " + std::to_string(attacker.pid()) + " uid 65534 executable \"" +
                                        program + "\" on mach service \"" + kMachService +
                                        "\": its executable is not the file at " + program +
                                        " in this service's view of the file system"));
    EXPECT_EQ(extension_->count("New connection to extension!"), 1);
}

}  // namespace
}  // namespace selvane::testing
