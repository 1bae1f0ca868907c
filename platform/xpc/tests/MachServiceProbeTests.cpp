/*
 * Checks `machServiceIsListening` against real sockets. A name counts as listening only while a
 * socket at the address `machServiceAddress` gives for it is listening, whether a `Listener` made
 * it or the test did by hand; names such as empty, dot, dot-dot or one with a slash never count.
 */
#include "platform/xpc/MachServiceProbe.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>

#include "platform/xpc/Listener.h"
#include "platform/xpc/SocketAddress.h"

namespace platform::xpc {
namespace {

TEST(MachServiceProbe, AServiceListensFromItsListenersResumeUntilItsInvalidation) {
    const std::string name = "vx.test.probe.listening";
    EXPECT_FALSE(machServiceIsListening(name));
    auto listener = Listener::machService(name);
    listener->resume();
    EXPECT_TRUE(machServiceIsListening(name));
    EXPECT_FALSE(machServiceIsListening(name + ".other"));
    listener->invalidate();
    EXPECT_FALSE(machServiceIsListening(name));
}

TEST(MachServiceProbe, ASocketBoundButNotListeningDoesNotCount) {
    const std::string name = "vx.test.probe.bound";
    auto address = detail::machServiceAddress(name);
    ASSERT_TRUE(address) << address.error();
    // Creates the folder and removes any leftover file, so bind cannot fail because the path is
    // taken.
    std::filesystem::create_directories(std::filesystem::path(address->address.sun_path).parent_path());
    ::unlink(address->address.sun_path);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address->address), address->length), 0);
    // A socket that is bound but not yet listening is not enough; only after `listen` does the
    // probe turn true.
    EXPECT_FALSE(machServiceIsListening(name));
    ASSERT_EQ(::listen(fd, 1), 0);
    EXPECT_TRUE(machServiceIsListening(name));
    ::close(fd);
    ::unlink(address->address.sun_path);
}

TEST(MachServiceProbe, NamesThatNameNoServiceNeverListen) {
    for (const char* name : {"", ".", "..", "a/b"}) EXPECT_FALSE(machServiceIsListening(name)) << name;
}

}  // namespace
}  // namespace platform::xpc
