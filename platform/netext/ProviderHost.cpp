#include "platform/netext/ProviderHost.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "platform/installation/InstallationSettings.h"
#include "platform/log/Log.h"
#include "platform/netext/FlowSourceMessage.h"
#include "platform/netext/KernelFlowSource.h"
#include "platform/netext/NEFilterSocketFlow.h"
#include "platform/thread/Thread.h"

namespace platform::netext {

namespace {

// More connections than any test or demo opens; past it a client is turned away rather than given a thread.
constexpr std::size_t kMaxConnections = 64;
// One user's share of them, so that a user holding its share open still leaves room for the other.
constexpr std::size_t kMaxConnectionsPerUser = kMaxConnections / 2;
// What one read takes at most: many pipelined requests at once.
constexpr std::size_t kReadBytes = 64 * 1024;

void logLine(const std::string& text) { log::nslog("Flow source: " + text); }

std::string errnoText() { return std::strerror(errno); }

// Runs jobs one at a time, in order, on one thread: the system's provider thread.
class ProviderThread {
public:
    ProviderThread() : thread_(thread::start([this] { run(); })) {}
    ~ProviderThread() {
        {
            std::lock_guard lock(mutex_);
            quitting_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }

    void post(std::function<void()> job) {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        wake_.notify_one();
    }

private:
    // Every job posted runs, also while quitting, so that nobody waits for an answer forever.
    void run() {
        std::unique_lock lock(mutex_);
        while (true) {
            wake_.wait(lock, [&] { return quitting_ || !jobs_.empty(); });
            if (jobs_.empty()) return;
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            try {
                job();
            } catch (const std::exception& e) {
                log::nslog(std::string("netext: a job of the provider's thread failed: ") + e.what());
            }
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool quitting_ = false;
    std::thread thread_;
};

bool writeFully(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && errno != EINTR) {
            return false;
        }
    }
    return true;
}

std::string describePeer(const ucred& peer) {
    return "peer (pid " + std::to_string(peer.pid) + ", uid " + std::to_string(peer.uid) + ")";
}

// Why the connected socket's peer may not talk to the filter; none when it may.
std::optional<std::string> peerRefusal(int fd, const xpc::PeerRequirement& requirement) {
    std::optional<xpc::PeerCredentials> peer = xpc::peerCredentials(fd);
    if (!peer) return std::string("a peer without credentials");
    std::optional<std::string> why = requirement.refusal(*peer);
    if (!why) return std::nullopt;
    return "peer (pid " + std::to_string(peer->processId) + ", uid " + std::to_string(peer->userId) +
           ", executable " + peer->executablePath + "): " + *why;
}

// The socket stands in for the kernel: nobody but root and the installation's flow source user speaks
// there, whatever else the peer requirement would let in.
std::optional<std::string> userRefusal(const ucred& peer, const std::optional<uid_t>& flowSourceUser) {
    if (peer.uid == 0 || peer.uid == flowSourceUser) return std::nullopt;
    if (!flowSourceUser)
        return describePeer(peer) + ": only root may feed flows (VX_FLOW_SOURCE_USER names no other user)";
    return describePeer(peer) + ": only root and the flow source user (uid " + std::to_string(*flowSourceUser) +
           ", VX_FLOW_SOURCE_USER) may feed flows";
}

}  // namespace

ProviderHost::Options ProviderHost::Options::installed() {
    const auto& settings = installation::settings();
    Options options{settings.flowSourceSocket, xpc::PeerRequirement::installation(), {}, std::nullopt,
                    std::chrono::seconds(settings.flowSourceIdleSeconds)};
    if (settings.flowSourceUserId) options.flowSourceUser = static_cast<uid_t>(*settings.flowSourceUserId);
    if (installation::settings().kernelFlowSource) {
        options.makeFlowSource = [] {
            return std::make_unique<KernelFlowSource>(KernelFlowSource::Options::installed());
        };
    }
    return options;
}

struct ProviderHost::Impl : std::enable_shared_from_this<ProviderHost::Impl>, FlowSink {
    enum class State { notStarted, starting, running, notRunning };

    struct Connection {
        int fd = -1;
        uid_t user = 0;
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
    };

    Impl(std::shared_ptr<NEFilterDataProvider> p, Options o) : provider(std::move(p)), options(std::move(o)) {}

    std::shared_ptr<NEFilterDataProvider> provider;
    Options options;

    std::mutex stateMutex;
    std::condition_variable stateChanged;
    State state = State::notStarted;
    bool stopCompleted = false;
    bool shuttingDown = false;

    int listenFd = -1;
    int wakeFd = -1;
    // Told by each connection that ends, so that its thread and descriptor go at once, not when the next
    // peer connects.
    int endedFd = -1;
    std::thread acceptThread;
    std::mutex connectionsMutex;
    std::list<Connection> connections;

    // Told of the provider's start and stop in turn, under its lock.
    std::mutex flowSourceMutex;
    std::unique_ptr<FlowSource> flowSource;
    bool flowSourceStarted = false;

    // Held by every call into the provider, on whichever thread: the provider sees one call at a time. Taken
    // before stateMutex, so that the state that a call looked at holds until it returns.
    std::mutex providerMutex;

    // Last, so that it is gone before anything its jobs use.
    std::unique_ptr<ProviderThread> providerThread = std::make_unique<ProviderThread>();

    bool openSocket();
    void startProvider();
    void acceptLoop();
    void reapFinishedConnections();
    void serve(int fd);
    bool answer(std::string_view body, std::string& out, const std::function<bool()>& flush);
    std::optional<std::string> judge(FlowMessage message, std::optional<URL> url);
    std::optional<std::string> stop();
    void shutDown();

    void startFlowSource();
    void stopFlowSource();
    void newFlow(std::shared_ptr<const NEFilterFlow> flow, Withdrawn withdrawn,
                 NewFlowCompletion completion) override;
    void outboundData(std::shared_ptr<const NEFilterFlow> flow, std::string bytes, Withdrawn withdrawn,
                      DataCompletion completion) override;
};

bool ProviderHost::Impl::openSocket() {
    const std::string& path = options.socketPath;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        logLine("cannot listen on \"" + path + "\": not a usable socket path");
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

    std::error_code ec;
    std::filesystem::path folder = std::filesystem::path(path).parent_path();
    if (!folder.empty()) std::filesystem::create_directories(folder, ec);
    if (ec) {
        logLine("cannot make the folder " + folder.string() + ": " + ec.message());
        return false;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        // A socket left by an earlier run is replaced; anything else there is not ours to remove.
        if (!S_ISSOCK(st.st_mode)) {
            logLine("cannot listen on " + path + ": something other than a socket is there");
            return false;
        }
        ::unlink(path.c_str());
    }
    listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd < 0 || ::bind(listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenFd, 16) != 0) {
        logLine("cannot listen on " + path + ": " + errnoText());
        if (listenFd >= 0) ::close(listenFd);
        listenFd = -1;
        return false;
    }
    // Any local user may connect; the peer requirement decides who may talk.
    ::chmod(path.c_str(), 0666);
    wakeFd = ::eventfd(0, EFD_CLOEXEC);
    endedFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0 || endedFd < 0) {
        logLine("cannot make an event descriptor: " + errnoText());
        for (int* fd : {&listenFd, &wakeFd, &endedFd}) {
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
        return false;
    }
    logLine("listening on " + path);
    return true;
}

void ProviderHost::Impl::startProvider() {
    {
        std::lock_guard lock(stateMutex);
        state = State::starting;
    }
    std::weak_ptr<Impl> weak = weak_from_this();
    providerThread->post([weak] {
        auto self = weak.lock();
        if (!self) return;
        auto once = std::make_shared<std::once_flag>();
        std::lock_guard calling(self->providerMutex);
        self->provider->startFilter([weak, once](std::optional<foundation::NSError> error) {
            std::call_once(*once, [&] {
                auto self = weak.lock();
                if (!self) return;
                if (error) log::nslog("netext: the filter did not start: " + error->description);
                {
                    std::lock_guard lock(self->stateMutex);
                    if (self->state == State::starting) self->state = error ? State::notRunning : State::running;
                }
                self->stateChanged.notify_all();
                self->startFlowSource();
            });
        });
    });
}

void ProviderHost::Impl::acceptLoop() {
    while (true) {
        pollfd fds[3] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}, {endedFd, POLLIN, 0}};
        int ready = ::poll(fds, 3, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            logLine("stops accepting: " + errnoText());
            return;
        }
        if (fds[1].revents) return;
        if (fds[2].revents & POLLIN) {
            std::uint64_t ended;
            if (::read(endedFd, &ended, sizeof ended) > 0) reapFinishedConnections();
        }
        if (!(fds[0].revents & POLLIN)) continue;
        int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ucred peer{};
        socklen_t size = sizeof peer;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
            logLine("refused a connection: a peer without credentials");
            ::close(fd);
            continue;
        }
        std::optional<std::string> refusal = userRefusal(peer, options.flowSourceUser);
        if (!refusal) refusal = peerRefusal(fd, options.peerRequirement);
        if (refusal) {
            logLine("refused a connection: " + *refusal);
            ::close(fd);
            continue;
        }
        reapFinishedConnections();
        std::lock_guard lock(connectionsMutex);
        if (connections.size() >= kMaxConnections) {
            logLine("refused a connection: " + std::to_string(kMaxConnections) + " connections are open already");
            ::close(fd);
            continue;
        }
        auto held = std::count_if(connections.begin(), connections.end(),
                                  [&](const Connection& c) { return c.user == peer.uid; });
        if (static_cast<std::size_t>(held) >= kMaxConnectionsPerUser) {
            logLine("refused a connection: " + describePeer(peer) + ": its user holds " +
                    std::to_string(kMaxConnectionsPerUser) + " connections already, the most that one user may hold");
            ::close(fd);
            continue;
        }
        Connection& c = connections.emplace_back();
        c.fd = fd;
        c.user = peer.uid;
        c.thread = thread::start([self = shared_from_this(), fd, finished = c.finished] {
            try {
                self->serve(fd);
            } catch (const std::exception& e) {
                // Out of memory, most likely: this connection ends, the others go on.
                ::shutdown(fd, SHUT_RDWR);
                log::nslog(std::string("netext: a flow source connection failed: ") + e.what());
            }
            *finished = true;
            std::uint64_t one = 1;
            // Fails only past a count of 2^64 - 2; then the connection goes when the next one comes.
            if (::write(self->endedFd, &one, sizeof one) < 0) return;
        });
    }
}

void ProviderHost::Impl::reapFinishedConnections() {
    std::list<Connection> finished;
    {
        std::lock_guard lock(connectionsMutex);
        for (auto it = connections.begin(); it != connections.end();) {
            auto next = std::next(it);
            if (*it->finished) finished.splice(finished.end(), connections, it);
            it = next;
        }
    }
    for (Connection& c : finished) {
        c.thread.join();
        ::close(c.fd);
    }
}

// The descriptor stays open until the connection is reaped, so that shutting down never touches a number
// that another connection has been given since.
//
// Requests are read as they come, many at a time; the answers to what one read brought go out together, in
// request order. The idle clock starts over only when whole requests have been answered, so a peer that
// trickles a message byte by byte is closed as one that sends nothing.
void ProviderHost::Impl::serve(int fd) {
    const auto idle = options.idleTimeout;
    const std::string idleText = std::to_string(idle.count()) + " s (VX_FLOW_SOURCE_IDLE_SECONDS)";
    {
        // A peer that leaves its answers unread holds the writing thread no longer than an idle one.
        timeval tv{static_cast<time_t>(idle.count()), 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    std::string in;
    std::string out;
    // False when the connection must end; the answers ready go out first.
    auto flush = [&] {
        if (out.empty()) return true;
        bool sent = writeFully(fd, out);
        if (!sent && (errno == EAGAIN || errno == EWOULDBLOCK))
            logLine("closing a connection: its answers were not read for " + idleText);
        out.clear();
        return sent;
    };
    auto deadline = std::chrono::steady_clock::now() + idle;
    while (true) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            logLine(in.empty() ? "closing a connection: nothing came for " + idleText
                               : "closing a connection: a message did not complete within " + idleText);
            break;
        }
        const std::size_t had = in.size();
        in.resize(had + kReadBytes);
        ssize_t n = ready < 0 ? -1 : ::recv(fd, in.data() + had, kReadBytes, 0);
        in.resize(had + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n < 0 || had > 0) logLine("closing a connection: a message is cut short");
            break;
        }
        std::size_t used = 0;
        bool keepOpen = true;
        while (keepOpen) {
            FrameCut cut = cutFrame(std::string_view(in).substr(used));
            if (cut.state == FrameCut::State::incomplete) break;
            if (cut.state == FrameCut::State::oversized) {
                logLine("closing a connection: a message of " + std::to_string(cut.length) +
                        " bytes is over the limit of " + std::to_string(kMaxMessageBytes) + " bytes");
                keepOpen = false;
                break;
            }
            used += 4 + cut.length;
            keepOpen = answer(cut.body, out, flush);
        }
        in.erase(0, used);
        if (!flush() || !keepOpen) break;
        if (used > 0) deadline = std::chrono::steady_clock::now() + idle;
    }
    ::shutdown(fd, SHUT_RDWR);
}

bool ProviderHost::Impl::answer(std::string_view body, std::string& out, const std::function<bool()>& flush) {
    auto decoded = decodeRequest(body);
    if (auto* why = std::get_if<std::string>(&decoded)) {
        logLine("closing a connection: malformed message: " + *why);
        return false;
    }
    auto& request = std::get<FlowSourceRequest>(decoded);
    std::optional<std::string> verdict;
    if (auto* flow = std::get_if<FlowMessage>(&request)) {
        std::optional<URL> url;
        if (flow->url) {
            url = URL::fromString(*flow->url);
            if (!url) {
                logLine("closing a connection: malformed message: the URL is not an absolute URL");
                return false;
            }
        }
        const auto id = flow->requestId;
        verdict = judge(std::move(*flow), std::move(url));
        if (verdict && id) verdict = encodeAnswer({std::move(*verdict), id});
    } else {
        // What was judged before is not held back while the provider stops.
        if (!flush()) return false;
        verdict = stop();
    }
    if (!verdict) return false;
    out += frame(*verdict);
    return true;
}

// On the connection's own thread: a flow costs no hand-off to another thread and back.
std::optional<std::string> ProviderHost::Impl::judge(FlowMessage message, std::optional<URL> url) {
    {
        std::unique_lock lock(stateMutex);
        stateChanged.wait(lock, [&] { return shuttingDown || state != State::starting; });
        if (shuttingDown) return std::nullopt;
    }
    std::lock_guard calling(providerMutex);
    {
        std::lock_guard lock(stateMutex);
        if (shuttingDown || state != State::running) return std::string("allow");
    }
    std::shared_ptr<NEFilterFlow> flow;
    if (message.socketFlow) {
        flow = std::make_shared<NEFilterSocketFlow>(std::move(url), std::move(message.remoteHostname));
    } else {
        flow = std::make_shared<NEFilterFlow>(std::move(url));
    }
    std::string verdict = "allow";
    try {
        NEFilterNewFlowVerdict first = provider->handleNewFlow(*flow);
        if (first.filterOutbound) {
            std::size_t n = std::min(first.peekOutboundBytes, message.bytes.size());
            auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(message.bytes.data()), n);
            verdict = std::string(provider->handleOutboundData(*flow, 0, bytes).text());
        }
    } catch (const std::exception& e) {
        log::nslog(std::string("netext: the provider failed on a flow, which is allowed: ") + e.what());
    }
    return verdict;
}

std::optional<std::string> ProviderHost::Impl::stop() {
    std::weak_ptr<Impl> weak = weak_from_this();
    providerThread->post([weak] {
        auto self = weak.lock();
        if (!self) return;
        // Held from the state change on, so that no flow judged meanwhile reaches the provider after it.
        std::lock_guard calling(self->providerMutex);
        {
            std::lock_guard lock(self->stateMutex);
            if (self->state != State::running) {
                self->stopCompleted = true;
                self->stateChanged.notify_all();
                return;
            }
            // Flows read from now on no longer reach the provider.
            self->state = State::notRunning;
        }
        self->stopFlowSource();
        self->provider->stopFilter(NEProviderStopReason::userInitiated, [weak] {
            auto self = weak.lock();
            if (!self) return;
            {
                std::lock_guard lock(self->stateMutex);
                self->stopCompleted = true;
            }
            self->stateChanged.notify_all();
        });
    });
    std::unique_lock lock(stateMutex);
    stateChanged.wait(lock, [&] { return shuttingDown || stopCompleted; });
    if (!stopCompleted) return std::nullopt;
    return std::string("stopped");
}

void ProviderHost::Impl::shutDown() {
    {
        std::lock_guard lock(stateMutex);
        shuttingDown = true;
    }
    stateChanged.notify_all();
    if (acceptThread.joinable()) {
        std::uint64_t one = 1;
        if (::write(wakeFd, &one, sizeof one) < 0) logLine("cannot wake the accepting thread: " + errnoText());
        acceptThread.join();
    }
    if (listenFd >= 0) {
        ::close(listenFd);
        ::unlink(options.socketPath.c_str());
    }
    std::list<Connection> all;
    {
        std::lock_guard lock(connectionsMutex);
        all.swap(connections);
    }
    for (Connection& c : all) ::shutdown(c.fd, SHUT_RDWR);
    for (Connection& c : all) {
        c.thread.join();
        ::close(c.fd);
    }
    // Only now: a connection's thread tells of its end until it is joined.
    if (wakeFd >= 0) ::close(wakeFd);
    if (endedFd >= 0) ::close(endedFd);
    {
        std::lock_guard lock(flowSourceMutex);
        flowSource.reset();
    }
    providerThread.reset();
}

void ProviderHost::Impl::startFlowSource() {
    std::lock_guard lock(flowSourceMutex);
    if (!flowSource || flowSourceStarted) return;
    {
        std::lock_guard stateLock(stateMutex);
        if (shuttingDown || state != State::running) return;
    }
    flowSourceStarted = true;
    flowSource->providerStarted(*this);
}

void ProviderHost::Impl::stopFlowSource() {
    std::lock_guard lock(flowSourceMutex);
    if (flowSource && flowSourceStarted) flowSource->providerStopping();
    flowSourceStarted = false;
}

// The jobs below never take a lock that a source holds while it calls in, so a source may call from its
// own thread while the host waits for it in stopFlowSource.
void ProviderHost::Impl::newFlow(std::shared_ptr<const NEFilterFlow> flow, Withdrawn withdrawn,
                                 NewFlowCompletion completion) {
    std::weak_ptr<Impl> weak = weak_from_this();
    providerThread->post([weak, flow = std::move(flow), withdrawn = std::move(withdrawn),
                          completion = std::move(completion)] {
        if (withdrawn && *withdrawn) return;
        auto self = weak.lock();
        if (self) {
            std::lock_guard lock(self->stateMutex);
            if (self->shuttingDown || self->state != State::running) self.reset();
        }
        std::optional<NEFilterNewFlowVerdict> verdict;
        if (self) {
            std::lock_guard calling(self->providerMutex);
            try {
                verdict = self->provider->handleNewFlow(*flow);
            } catch (const std::exception& e) {
                log::nslog(std::string("netext: the provider failed on a flow, which is allowed: ") + e.what());
            }
        }
        completion(verdict);
    });
}

void ProviderHost::Impl::outboundData(std::shared_ptr<const NEFilterFlow> flow, std::string bytes,
                                      Withdrawn withdrawn, DataCompletion completion) {
    std::weak_ptr<Impl> weak = weak_from_this();
    providerThread->post([weak, flow = std::move(flow), bytes = std::move(bytes), withdrawn = std::move(withdrawn),
                          completion = std::move(completion)] {
        if (withdrawn && *withdrawn) return;
        auto self = weak.lock();
        if (self) {
            std::lock_guard lock(self->stateMutex);
            if (self->shuttingDown || self->state != State::running) self.reset();
        }
        NEFilterDataVerdict verdict = NEFilterDataVerdict::allow();
        if (self) {
            std::lock_guard calling(self->providerMutex);
            try {
                auto span = std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
                verdict = self->provider->handleOutboundData(*flow, 0, span);
            } catch (const std::exception& e) {
                log::nslog(std::string("netext: the provider failed on a flow, which is allowed: ") + e.what());
            }
        }
        completion(verdict);
    });
}

ProviderHost::ProviderHost(std::shared_ptr<NEFilterDataProvider> provider, Options options)
    : impl_(std::make_shared<Impl>(std::move(provider), std::move(options))) {}

ProviderHost::~ProviderHost() { impl_->shutDown(); }

bool ProviderHost::start() {
    if (impl_->listenFd >= 0) {
        log::nslog("netext: the provider host has been started already");
        return true;
    }
    if (!impl_->provider) {
        log::nslog("netext: the provider host has no provider");
        return false;
    }
    if (!impl_->openSocket()) return false;
    if (impl_->options.makeFlowSource) impl_->flowSource = impl_->options.makeFlowSource();
    impl_->startProvider();
    impl_->acceptThread = thread::start([impl = impl_] {
        try {
            impl->acceptLoop();
        } catch (const std::exception& e) {
            log::nslog(std::string("netext: the flow source stopped accepting: ") + e.what());
        }
    });
    return true;
}

}  // namespace platform::netext
