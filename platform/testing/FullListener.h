// Test support: a listener that never accepts and whose backlog is full, as a client process that hangs
// leaves its own listener: a connect to it waits for room that never comes, until close() refuses it.
#pragma once

#include <dirent.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/xpc/Endpoint.h"
#include "platform/xpc/SocketAddress.h"

namespace platform::testing {

class FullListener {
public:
    // In the abstract namespace, under a name that an endpoint carries.
    FullListener() : FullListener(xpc::detail::freshEndpointName(), true) {}
    // At a socket path (a mach service's socket file).
    explicit FullListener(const std::string& path) : FullListener(path, false) {}
    ~FullListener() {
        close();
        for (int fd : fillers_) ::close(fd);
        if (!anonymous_) ::unlink(name_.c_str());
    }
    FullListener(const FullListener&) = delete;
    FullListener& operator=(const FullListener&) = delete;

    // Names it when it is in the abstract namespace.
    xpc::Endpoint endpoint() const { return xpc::Endpoint(name_); }
    // A connect still waiting is refused now.
    void close() {
        if (listener_ >= 0) ::close(listener_);
        listener_ = -1;
    }

private:
    FullListener(const std::string& name, bool anonymous) : name_(name), anonymous_(anonymous) {
        xpc::detail::SocketAddress address = anonymous ? *xpc::detail::abstractAddress(name) : pathAddress(name);
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address.address), address.length) != 0 ||
            ::listen(listener_, 0) != 0)
            throw std::runtime_error(std::string("cannot listen: ") + std::strerror(errno));
        // Connections that nobody accepts fill the backlog; the first one that does not fit says it is full.
        for (;;) {
            int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.address), address.length) == 0) {
                fillers_.push_back(fd);
                continue;
            }
            int error = errno;
            ::close(fd);
            if (error == EAGAIN) break;
            throw std::runtime_error(std::string("cannot fill the backlog: ") + std::strerror(error));
        }
    }

    static xpc::detail::SocketAddress pathAddress(const std::string& path) {
        xpc::detail::SocketAddress a;
        a.address.sun_family = AF_UNIX;
        std::strncpy(a.address.sun_path, path.c_str(), sizeof a.address.sun_path - 1);
        a.length = sizeof a.address;
        return a;
    }

    std::string name_;
    bool anonymous_;
    int listener_ = -1;
    std::vector<int> fillers_;
};

// Waits until a thread of this process sits in connect(2). Nothing announces that, so it looks in /proc
// until the limit.
inline bool waitUntilAThreadIsConnecting(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    do {
        if (DIR* tasks = ::opendir("/proc/self/task")) {
            bool found = false;
            while (dirent* e = ::readdir(tasks)) {
                if (e->d_name[0] == '.') continue;
                long number = -1;
                std::ifstream(std::string("/proc/self/task/") + e->d_name + "/syscall") >> number;
                found = found || number == SYS_connect;
            }
            ::closedir(tasks);
            if (found) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

// Whether a thread of this process sits in connect(2) now.
inline bool aThreadIsConnecting() { return waitUntilAThreadIsConnecting(std::chrono::milliseconds(0)); }

}  // namespace platform::testing
