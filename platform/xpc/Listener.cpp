#include "platform/xpc/Listener.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/installation/InstallationSettings.h"
#include "platform/log/Log.h"
#include "platform/xpc/SocketAddress.h"
#include "platform/thread/Thread.h"

namespace platform::xpc {

namespace {

std::string errorText(int error) { return std::error_code(error, std::system_category()).message(); }

// A listening socket bound to the address; -1 with errno set.
int listenOn(const detail::SocketAddress& address) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address.address), address.length) != 0 ||
        ::listen(fd, SOMAXCONN) != 0) {
        int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

}  // namespace

struct Listener::State {
    std::string description;
    Endpoint endpoint;
    int fd = -1;
    int wakeFd = -1;
    // The socket file of a mach service, removed when the listener stops if it is still this one.
    std::string socketPath;
    dev_t socketDevice = 0;
    ino_t socketInode = 0;

    std::mutex mutex;
    std::weak_ptr<ListenerDelegate> delegate;
    std::optional<PeerRequirement> requirement;
    bool started = false;
    bool startFailed = false;  // resume() could not start the thread: nothing will ever be accepted
    bool stopped = false;
    std::atomic<bool> stopping{false};
    std::thread thread;
    // Valid whenever the thread calls the delegate: the listener's destructor waits for the thread, unless
    // the thread itself runs it, and then the thread looks at `stopping` before anything else.
    Listener* owner = nullptr;

    void acceptLoop();
    void accept(int fd);
    void stop();
};

Listener::Listener(std::shared_ptr<State> state) : state_(std::move(state)) { state_->owner = this; }

Listener::~Listener() { state_->stop(); }

std::shared_ptr<Listener> Listener::machService(std::string name) {
    auto s = std::make_shared<State>();
    s->description = "mach service \"" + name + "\"";
    std::shared_ptr<Listener> listener(new Listener(s));
    auto refuse = [&](const std::string& why) {
        log::nslog("xpc: cannot listen on " + s->description + ": " + why);
        return listener;
    };

    auto address = detail::machServiceAddress(name);
    if (!address) return refuse(address.error());
    std::string path = detail::machServiceSocketPath(name);
    std::error_code ec;
    std::filesystem::create_directories(installation::settings().xpcFolder, ec);
    if (ec) return refuse("cannot create the folder \"" + installation::settings().xpcFolder + "\": " + ec.message());

    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) return refuse("\"" + path + "\" is in the way and is no socket");
        // Without waiting: a full backlog (EAGAIN) is a listener too, and one that never accepts must not
        // hold up this look.
        int probe = detail::connectTo(*address, std::chrono::milliseconds::zero());
        if (probe >= 0 || errno == EAGAIN) {
            if (probe >= 0) ::close(probe);
            return refuse("another process listens on it");
        }
        if (errno != ECONNREFUSED) return refuse("cannot tell whether \"" + path + "\" is in use: " + errorText(errno));
        ::unlink(path.c_str());  // left behind by a listener that is gone
    }
    int fd = listenOn(*address);
    if (fd < 0) return refuse(errorText(errno));
    // Any local user may connect; the peer check decides who stays.
    if (::chmod(path.c_str(), 0666) != 0 || ::stat(path.c_str(), &st) != 0) {
        int error = errno;
        ::close(fd);
        ::unlink(path.c_str());
        return refuse(errorText(error));
    }
    s->fd = fd;
    s->socketPath = std::move(path);
    s->socketDevice = st.st_dev;
    s->socketInode = st.st_ino;
    return listener;
}

std::shared_ptr<Listener> Listener::anonymous() {
    auto s = std::make_shared<State>();
    // A fresh name is taken by someone else only by chance; a few tries settle it.
    for (int attempt = 0; attempt < 4 && s->fd < 0; ++attempt) {
        std::string name = detail::freshEndpointName();
        s->description = "anonymous listener \"" + name + "\"";
        s->fd = listenOn(*detail::abstractAddress(name));
        if (s->fd >= 0) s->endpoint = Endpoint(std::move(name));
        else if (errno != EADDRINUSE) break;
    }
    if (s->fd < 0) log::nslog("xpc: cannot listen on an anonymous listener: " + errorText(errno));
    return std::shared_ptr<Listener>(new Listener(s));
}

void Listener::setDelegate(const std::shared_ptr<ListenerDelegate>& delegate) {
    std::lock_guard lock(state_->mutex);
    state_->delegate = delegate;
}

void Listener::setPeerRequirement(PeerRequirement requirement) {
    std::lock_guard lock(state_->mutex);
    state_->requirement = std::move(requirement);
}

void Listener::resume() {
    State& s = *state_;
    std::lock_guard lock(s.mutex);
    if (s.started || s.stopped || s.fd < 0) return;
    s.wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s.wakeFd < 0) {
        log::nslog("xpc: " + s.description + " cannot start: " + errorText(errno));
        s.startFailed = true;
        return;
    }
    try {
        s.thread = platform::thread::start([state = state_] { state->acceptLoop(); });
        s.started = true;
    } catch (const std::system_error& e) {
        log::nslog("xpc: " + s.description + " cannot start: " + e.what());
        s.startFailed = true;
    }
}

void Listener::invalidate() { state_->stop(); }

Endpoint Listener::endpoint() const { return state_->endpoint; }

bool Listener::isValid() const {
    std::lock_guard lock(state_->mutex);
    return state_->fd >= 0 && !state_->startFailed && !state_->stopped;
}

const std::string& Listener::description() const { return state_->description; }

void Listener::State::stop() {
    std::thread running;
    {
        std::lock_guard lock(mutex);
        if (stopped) return;
        stopped = true;
        stopping = true;
        running = std::move(thread);
    }
    if (running.joinable()) {
        if (running.get_id() == std::this_thread::get_id()) {
            // Called from the delegate: the thread sees `stopping` once the delegate returns, and touches
            // neither descriptor after that.
            running.detach();
        } else {
            std::uint64_t one = 1;
            [[maybe_unused]] ssize_t n = ::write(wakeFd, &one, sizeof one);
            running.join();
        }
    }
    std::lock_guard lock(mutex);
    if (fd >= 0) ::close(fd);
    if (wakeFd >= 0) ::close(wakeFd);
    fd = wakeFd = -1;
    if (!socketPath.empty()) {
        struct stat st {};
        // A successor may already have replaced a socket file that was taken for stale.
        if (::stat(socketPath.c_str(), &st) == 0 && st.st_dev == socketDevice && st.st_ino == socketInode)
            ::unlink(socketPath.c_str());
    }
}

void Listener::State::acceptLoop() {
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        int ready = ::poll(fds, 2, -1);
        if (stopping) return;
        if (ready < 0) {
            if (errno == EINTR) continue;
            log::nslog("xpc: " + description + " stopped accepting: " + errorText(errno));
            return;
        }
        int connection = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED) continue;
            // Out of descriptors or memory: give it a moment rather than spin, still woken by stop().
            log::nslog("xpc: " + description + " cannot accept: " + errorText(error));
            ::poll(&fds[1], 1, 100);
            continue;
        }
        try {
            accept(connection);
        } catch (const std::exception& e) {
            // Out of memory, most likely: this connection is lost, the listener goes on.
            log::nslog("xpc: " + description + " could not take a connection: " + e.what());
        }
        if (stopping) return;
    }
}

void Listener::State::accept(int connection) {
    std::optional<PeerRequirement> custom;
    std::shared_ptr<ListenerDelegate> target;
    {
        std::lock_guard lock(mutex);
        custom = requirement;
        target = delegate.lock();
    }
    std::optional<PeerCredentials> peer =
        checkPeer(connection, custom ? *custom : PeerRequirement::installation(), description);
    if (!peer) {
        ::close(connection);
        return;
    }
    if (!target) {
        log::nslog("xpc: " + description + " has no delegate; closed the connection from pid " +
                   std::to_string(peer->processId));
        ::close(connection);
        return;
    }
    std::shared_ptr<Connection> accepted = Connection::accepted(connection, std::move(*peer), description);
    bool keep = false;
    try {
        keep = target->shouldAcceptNewConnection(*owner, accepted);
    } catch (const std::exception& e) {
        log::nslog("xpc: the delegate of " + description + " threw: " + e.what());
    } catch (...) {
        log::nslog("xpc: the delegate of " + description + " threw");
    }
    if (!keep) accepted->invalidate();
}

}  // namespace platform::xpc
