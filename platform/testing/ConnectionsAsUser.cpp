/*
 * Gives the test process sockets that were created or connected by another user. forkWithControl()
 * makes a socket pair and forks; the child takes on the user with raw set*id calls, creates or
 * connects sockets, and passes each one back over its end as SCM_RIGHTS through sendSocket(). The
 * parent collects them with receiveSocket(), where -1 means the child sent no descriptor. A
 * ConnectionsAsUser child waits until end() closes the control socket, then exits and is reaped.
 * socketsOfUser's child exits as soon as it has sent everything.
 */
#include "platform/testing/ConnectionsAsUser.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace platform::testing {

namespace {

// A message of one byte that carries one descriptor (SCM_RIGHTS); what the child sends and the parent reads.
struct DescriptorMessage {
    // At least one byte of data has to travel with the SCM_RIGHTS control message.
    char byte = 'c';
    iovec data{&byte, 1};
    // Aligned for cmsghdr so that CMSG_FIRSTHDR and CMSG_DATA point into valid storage.
    alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};

    // The header points at this object's own members, which is why copying is deleted.
    DescriptorMessage() {
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = space;
        message.msg_controllen = sizeof space;
    }
    DescriptorMessage(const DescriptorMessage&) = delete;
    DescriptorMessage& operator=(const DescriptorMessage&) = delete;
};

// These run in the forked child of a threaded process: system calls only. The raw set*id calls change this
// one thread, which is all the child has.
void becomeUser(uid_t user) {
    // Groups are set before the uid, because once the uid is dropped the process may no longer
    // change them. Exit code 2 marks this failure.
    if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, user, user, user) != 0 ||
        ::syscall(SYS_setresuid, user, user, user) != 0)
        ::_exit(2);
}

void sendSocket(int control, int fd) {
    DescriptorMessage out;
    cmsghdr* header = CMSG_FIRSTHDR(&out.message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    // sendmsg must report the single data byte. Exit code 4 marks a send failure.
    if (::sendmsg(control, &out.message, MSG_NOSIGNAL) != 1) ::_exit(4);
    ::close(fd);
}

[[noreturn]] void connectAs(const sockaddr_un& address, uid_t user, int count, int control) {
    becomeUser(user);
    for (int i = 0; i < count; ++i) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        // Exit code 3 marks a socket or connect failure. The parent sees only that no descriptor
        // arrived.
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
        sendSocket(control, fd);
    }
    // Alive until the parent closes its end.
    char byte;
    // Blocks until the parent closes its end, where read returns 0, retrying interrupted reads.
    while (::read(control, &byte, 1) != 0 && errno == EINTR) {
    }
    ::_exit(0);
}

[[noreturn]] void makeSocketsAs(uid_t user, int domain, int type, int count, int control) {
    // This child does not wait: messages it has sent stay readable after it exits.
    becomeUser(user);
    for (int i = 0; i < count; ++i) {
        int fd = ::socket(domain, type, 0);
        if (fd < 0) ::_exit(3);
        sendSocket(control, fd);
    }
    ::_exit(0);
}

// Forks a child that runs `child` with its end of a fresh socket pair and never returns; the parent gets
// the other end in `control`.
template <typename Child>
pid_t forkWithControl(int& control, Child child) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) throw std::runtime_error("socketpair");
    pid_t pid = ::fork();
    if (pid < 0) {
        ::close(pair[0]);
        ::close(pair[1]);
        throw std::runtime_error("fork");
    }
    // The child closes the parent's end, and child() never returns.
    if (pid == 0) {
        ::close(pair[0]);
        child(pair[1]);
    }
    ::close(pair[1]);
    // The child's end is already closed here, so the parent's reads see end of stream once the
    // child exits.
    control = pair[0];
    return pid;
}

int receiveSocket(int control) {
    DescriptorMessage in;
    ssize_t n;
    // MSG_CMSG_CLOEXEC makes the received descriptor close-on-exec in this process.
    while ((n = ::recvmsg(control, &in.message, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
    }
    // Only a one-byte message can carry a descriptor. End of stream (0), for instance after the
    // child has exited, gives -1.
    cmsghdr* header = n == 1 ? CMSG_FIRSTHDR(&in.message) : nullptr;
    if (!header || header->cmsg_type != SCM_RIGHTS) return -1;
    int fd;
    std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
    return fd;
}

}  // namespace

ConnectionsAsUser::ConnectionsAsUser(const std::string& socketPath, uid_t user, int count) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long: " + socketPath);
    // Copies the terminating NUL as well.
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    // The child runs inside this call in its own forked copy, so capturing address by reference is
    // enough.
    pid_ = forkWithControl(control_, [&](int child) { connectAs(address, user, count, child); });
    for (int i = 0; i < count; ++i) {
        int fd = receiveSocket(control_);
        if (fd < 0) {
            // A throwing constructor never runs the destructor, so end() closes what was received
            // and reaps the child here.
            end();
            throw std::runtime_error("the child of user " + std::to_string(user) + " could not connect to " +
                                     socketPath + " (connection " + std::to_string(i + 1) + ")");
        }
        sockets_.push_back(fd);
    }
}

ConnectionsAsUser::~ConnectionsAsUser() { end(); }

std::vector<int> socketsOfUser(uid_t user, int domain, int type, int count) {
    int control = -1;
    const pid_t pid = forkWithControl(control, [&](int child) { makeSocketsAs(user, domain, type, count, child); });
    std::vector<int> sockets;
    for (int i = 0; i < count; ++i) {
        int fd = receiveSocket(control);
        // Stops at the first missing descriptor; the count check below then reports the failure.
        if (fd < 0) break;
        sockets.push_back(fd);
    }
    ::close(control);
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (static_cast<int>(sockets.size()) != count) {
        for (int fd : sockets) ::close(fd);
        throw std::runtime_error("the child of user " + std::to_string(user) + " could not make its sockets");
    }
    return sockets;
}

void ConnectionsAsUser::end() {
    // The control socket is closed before waitpid, so the child's read returns 0 and it exits
    // rather than leaving waitpid blocked.
    for (int fd : sockets_) ::close(fd);
    sockets_.clear();
    if (control_ >= 0) ::close(control_);
    control_ = -1;
    if (pid_ > 0) {
        int status;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    // Reset so that a second call to end() neither closes nor waits again.
    pid_ = -1;
}

}  // namespace platform::testing
