/*
 * Runs the kernel flow source on one thread of its own, which polls an eventfd inbox, the
 * netfilter log and the netfilter queue, feeds queued packets and timers into the KernelFlowTable,
 * and applies the table's output as kernel verdicts and provider requests. Other threads only push
 * Started, Stopping and Quit events into the inbox. The thread handles those events, rechecks the
 * configuration on its interval, and opens or closes the queue, the log and the rules to match.
 * The flows, the sink and the verdicts sit under Impl::mutex, which the provider's completion
 * callbacks also take. Those callbacks reach Impl through a weak pointer, so an answer that
 * arrives after destruction does nothing. Rules left by an earlier run are removed once, when the
 * thread starts.
 */
#include "platform/netext/KernelFlowSource.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <variant>

#include "platform/installation/InstallationSettings.h"
#include "platform/log/Log.h"
#include "platform/netext/DnsAnswer.h"
#include "platform/netext/DnsNameCache.h"
#include "platform/netext/FilterPreferences.h"
#include "platform/netext/NetfilterLog.h"
#include "platform/netext/NetfilterQueue.h"

namespace platform::netext {

namespace {

using Clock = std::chrono::steady_clock;

void logLine(const std::string& text) { log::nslog("Kernel flow source: " + text); }

const char* familyName(IpFamily family) { return family == IpFamily::ipv4 ? "IPv4" : "IPv6"; }

// Queue messages read in one go before the source looks at its other work.
constexpr int kReadsPerRound = 256;

// Started carries the provider's sink. Stopping carries the promise that providerStopping waits
// on; it is fulfilled once the thread has deactivated. Quit ends the thread.
struct Started {
    FlowSink* sink;
};
struct Stopping {
    std::shared_ptr<std::promise<void>> done;
};
struct Quit {};
using Event = std::variant<Started, Stopping, Quit>;

// What other threads hand the source's thread.
class Inbox {
public:
    // The eventfd is non-blocking and serves only to wake poll; the events themselves travel in
    // the mutex-guarded deque.
    Inbox() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~Inbox() {
        if (fd_ >= 0) ::close(fd_);
    }
    int descriptor() const { return fd_; }

    void push(Event event) {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(event));
        }
        // Each push adds one to the eventfd counter, which makes the descriptor readable for poll.
        // The write is retried only when a signal interrupts it.
        std::uint64_t one = 1;
        while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }

    std::deque<Event> take() {
        std::uint64_t count;
        // One read resets the counter to zero however many pushes came before. If the read finds
        // nothing (the descriptor is non-blocking), the deque is still taken, so no pushed event
        // is lost.
        while (::read(fd_, &count, sizeof count) < 0 && errno == EINTR) {
        }
        std::lock_guard lock(mutex_);
        // Swaps out the whole deque under the lock, so the caller handles the events in push order
        // without holding the inbox mutex.
        return std::exchange(events_, {});
    }

private:
    int fd_;
    std::mutex mutex_;
    std::deque<Event> events_;
};

}  // namespace

// Takes a snapshot of the installation settings. Only configurationEnabled is evaluated again
// later: it reloads the filter preferences at every configuration check.
KernelFlowSource::Options KernelFlowSource::Options::installed() {
    const auto& s = installation::settings();
    Options o;
    o.queue = s.kernelFlowQueue;
    o.interfaces = s.kernelFlowInterfaces;
    o.ipv4 = s.kernelFlowIPv4;
    o.ipv6 = s.kernelFlowIPv6;
    o.marks = FlowMarks::fromLowestBit(s.kernelFlowMarkBit);
    o.configurationEnabled = [] { return loadFilterPreferences().filtersSockets(); };
    return o;
}

// Shared with the provider's completions, which may come after the source is gone.
struct KernelFlowSource::Impl : std::enable_shared_from_this<KernelFlowSource::Impl> {
    // table can be built from options.limits because options is declared, and therefore
    // initialised, before table.
    explicit Impl(Options o) : options(std::move(o)), table(options.limits) {}

    Options options;
    Inbox inbox;
    std::thread thread;

    // Guards the flows and the verdicts sent to the kernel: the provider's completions apply their verdicts
    // at once on the provider thread rather than waking the source's thread for it. The names are the
    // source's thread's alone, and so are the queue and the log as objects (the thread reads them unlocked).
    std::mutex mutex;
    // Set by Started and cleared by Stopping. While it is null, run schedules no configuration
    // checks and apply sends no requests.
    FlowSink* sink = nullptr;
    bool active = false;
    // An activation that failed is not tried again until the configuration has been off in between.
    bool failedWhileEnabled = false;
    // Empty until the first check after Started, so that check logs a disabled configuration once.
    // After that, only a change from enabled to disabled logs.
    std::optional<bool> lastEnabled;
    Clock::time_point nextCheck{};
    // queue is held only while the source is active. dnsLog may be absent even then, and a log
    // read failure drops it on its own.
    std::unique_ptr<NetfilterQueue> queue;
    std::unique_ptr<NetfilterLog> dnsLog;
    KernelFlowTable table;
    DnsNameCache names;

    // Returns the families in IPv4-then-IPv6 order. activate and deactivate install and remove
    // rules only for these.
    std::vector<IpFamily> families() const {
        std::vector<IpFamily> out;
        if (options.ipv4) out.push_back(IpFamily::ipv4);
        if (options.ipv6) out.push_back(IpFamily::ipv6);
        return out;
    }

    void run();
    bool handle(Event& event);
    void checkConfiguration(Clock::time_point now);
    void removeLeftovers();
    void activate();
    void deactivate();
    void readQueue();
    void drainLog();
    void onPacket(const NetfilterQueue::Packet& packet);
    void onLogged(const NetfilterLog::Packet& logged);
    void apply(KernelFlowTable::Output& out);

    // The name that the user's own DNS answers gave the address. The answer that named a flow's address was
    // copied to the log before the application could read it, so before the flow's first packet: reading
    // the log first gives the flow its name.
    const KernelFlowTable::NameLookup nameLookup = [this](std::optional<std::uint32_t> user,
                                                          const IpAddress& remote) -> std::optional<std::string> {
        // Without a known user, the cached answers cannot be tied to the flow, so no DNS name is
        // looked up.
        if (!user) return std::nullopt;
        if (dnsLog) drainLog();
        return names.nameFor(*user, remote, Clock::now());
    };
};

// Each round computes the nearest wake-up: the next configuration check while a provider is
// attached, or the table's next deadline. It then polls, and handles the inbox events, the
// configuration check, the log, the queue and the table's timers, in that order.
void KernelFlowSource::Impl::run() {
    removeLeftovers();
    for (;;) {
        Clock::time_point now = Clock::now();
        std::optional<Clock::time_point> wake;
        // Slots 1 and 2 stay at -1 while there is no log or queue, and poll ignores negative
        // descriptors.
        pollfd fds[3] = {{inbox.descriptor(), POLLIN, 0}, {-1, POLLIN, 0}, {-1, POLLIN, 0}};
        {
            std::lock_guard lock(mutex);
            if (sink) wake = nextCheck;
            if (auto t = table.nextWakeUp(); t && (!wake || *t < *wake)) wake = t;
        }
        // Only this thread changes which queue and log there are, so it reads them unlocked.
        if (dnsLog) fds[1].fd = dnsLog->descriptor();
        if (queue) fds[2].fd = queue->descriptor();
        // With nothing scheduled, -1 makes poll wait until a descriptor is ready.
        int timeout = -1;
        if (wake) {
            // The wait is rounded up so the thread never wakes just before the deadline. For
            // example, 2.3 ms away waits 3 ms, a past deadline gives 0, and anything further than
            // 60 s is capped at 60 s.
            auto ms = std::chrono::ceil<std::chrono::milliseconds>(*wake - now).count();
            timeout = static_cast<int>(std::clamp<long long>(ms, 0, 60000));
        }
        // A poll failure other than a signal lifts the rules and ends the thread, leaving the
        // machine unfiltered.
        if (::poll(fds, 3, timeout) < 0 && errno != EINTR) {
            logLine("cannot wait for packets: " + std::string(std::strerror(errno)));
            std::lock_guard lock(mutex);
            deactivate();
            return;
        }
        if (fds[0].revents) {
            // A false from handle (Quit) returns at once, so events after it in the same batch are
            // not handled.
            for (Event& event : inbox.take())
                if (!handle(event)) return;
        }
        {
            std::lock_guard lock(mutex);
            if (sink && Clock::now() >= nextCheck) checkConfiguration(Clock::now());
        }
        if (dnsLog && fds[1].revents) drainLog();
        if (queue && fds[2].revents) readQueue();
        std::lock_guard lock(mutex);
        KernelFlowTable::Output out;
        // Expired deadlines and idle flows are handled every round under the lock, and their
        // verdicts go to the kernel at once.
        table.tick(Clock::now(), nameLookup, out);
        apply(out);
    }
}

// False once the thread should end.
bool KernelFlowSource::Impl::handle(Event& event) {
    std::lock_guard lock(mutex);
    if (auto* started = std::get_if<Started>(&event)) {
        sink = started->sink;
        // A new provider gets a configuration check at once rather than after the interval.
        checkConfiguration(Clock::now());
    } else if (auto* stopping = std::get_if<Stopping>(&event)) {
        deactivate();
        sink = nullptr;
        // Forgetting the last state makes the next provider's first check log the configuration
        // afresh.
        lastEnabled.reset();
        // providerStopping returns only now, after the rules are removed and the held packets
        // released.
        stopping->done->set_value();
    } else if (std::holds_alternative<Quit>(event)) {
        deactivate();
        return false;
    }
    return true;
}

void KernelFlowSource::Impl::checkConfiguration(Clock::time_point now) {
    nextCheck = now + options.configurationCheckInterval;
    bool enabled = options.configurationEnabled && options.configurationEnabled();
    if (!enabled && lastEnabled != false) {
        logLine(lastEnabled ? "the filter configuration is no longer enabled; flows are no longer taken from the kernel"
                            : "the filter configuration is not enabled; no flows are taken from the kernel");
    }
    lastEnabled = enabled;
    // A disabled configuration clears the failure flag, so turning the configuration off and on
    // again retries activation. For example, if rules cannot be installed, failedWhileEnabled is
    // set and later enabled checks skip activate. Only a check that finds the configuration
    // disabled lets the next enabled one try again.
    if (!enabled) {
        failedWhileEnabled = false;
        deactivate();
    } else if (!active && !failedWhileEnabled) {
        activate();
        failedWhileEnabled = !active;
    }
}

// Runs once, at thread start, whatever the configuration says.
void KernelFlowSource::Impl::removeLeftovers() {
    // Rules whose queue is read belong to a source that runs, not to one that crashed.
    if (NetfilterQueue::isRead(options.queue)) {
        logLine("netfilter queue " + std::to_string(options.queue) +
                " is read by another process; rules that may be its own are left alone");
        return;
    }
    for (IpFamily family : {IpFamily::ipv4, IpFamily::ipv6}) {
        auto saved = savedRules(family);
        if (!saved) {
            logLine(std::string("cannot look for rules left behind (") + familyName(family) + "): " + saved.error());
            continue;
        }
        // Only rules recognised as this source's own are removed. A family whose saved rules
        // cannot be read is skipped with a log line.
        if (!showsOurRules(*saved)) continue;
        std::string why;
        if (removeRules(family, &why)) {
            logLine(std::string("removed the rules that an earlier run left behind (") + familyName(family) + ")");
        } else {
            logLine(std::string("cannot remove the rules that an earlier run left behind (") + familyName(family) +
                    "): " + why);
        }
    }
}

void KernelFlowSource::Impl::activate() {
    if (active) return;
    const std::string number = std::to_string(options.queue);
    // The queue is bound before any rule is installed. If binding fails, nothing is installed and
    // the source stays inactive.
    auto opened = NetfilterQueue::open(options.queue, options.queueLength);
    if (!opened) {
        logLine("not judging flows: " + opened.error());
        return;
    }
    queue = std::move(*opened);
    if (!queue->tellsUsers())
        logLine("this kernel does not tell whose socket sent a packet, so flows are named by their own bytes alone");
    // The log group is opened under the queue's number. Without it the source still runs, and
    // names come only from the flows' own bytes.
    auto logOpened = NetfilterLog::open(options.queue);
    if (!logOpened) {
        logLine("DNS answers are not read, so flows are named by their own bytes alone: " + logOpened.error());
    } else {
        dnsLog = std::move(*logOpened);
    }
    NetfilterRuleOptions rules{options.queue, options.interfaces, options.marks};
    std::string covered;
    for (IpFamily family : families()) {
        std::string why;
        if (!installRules(family, rules, &why)) {
            logLine(std::string("not judging flows: cannot install the rules (") + familyName(family) + "): " + why);
            // A failure removes the rules of every configured family, including those this loop
            // already installed, and closes the queue and the log. The source therefore ends up
            // either fully active or not active at all.
            for (IpFamily f : families()) removeRules(f, &why);
            queue.reset();
            dnsLog.reset();
            return;
        }
        // Builds a text such as "IPv4, IPv6" for the log line.
        covered += covered.empty() ? familyName(family) : std::string(", ") + familyName(family);
    }
    active = true;
    std::string interfaces;
    for (const std::string& name : options.interfaces) interfaces += (interfaces.empty() ? "" : ", ") + name;
    logLine("judging the new outbound TCP flows of " +
            (interfaces.empty() ? std::string("every interface") : "the interfaces " + interfaces) + " (" + covered +
            ") through netfilter queue " + number);
}

void KernelFlowSource::Impl::deactivate() {
    if (!active) return;
    active = false;
    for (IpFamily family : families()) {
        std::string why;
        if (!removeRules(family, &why))
            logLine(std::string("cannot remove the rules (") + familyName(family) + "): " + why);
    }
    // What the kernel queued before the rules went goes on; so does everything held.
    KernelFlowTable::Output out;
    // Up to 4 × 256 = 1024 messages already waiting in the queue are accepted with their own mark,
    // without passing through the table.
    for (int i = 0; i < 4 * kReadsPerRound; ++i) {
        auto result = queue->readOne([&](const NetfilterQueue::Packet& p) { queue->accept(p.id, p.mark); }, nullptr);
        if (result != NetfilterQueue::ReadResult::handled) break;
    }
    // The held packets are released while the queue is still open. apply sends verdicts only
    // through a queue, so resetting the queue first would send none of them.
    table.releaseAll(out);
    apply(out);
    queue.reset();
    dnsLog.reset();
    names.clear();
    logLine("stopped judging flows; the rules are removed");
}

void KernelFlowSource::Impl::readQueue() {
    // Reads at most 256 messages per call, so the inbox, the log and the timers get a turn. The
    // loop also stops once a failure has closed the queue.
    for (int i = 0; i < kReadsPerRound && queue; ++i) {
        std::string why;
        // readQueue runs without the lock; onPacket takes it for each packet.
        auto result = queue->readOne([this](const NetfilterQueue::Packet& p) { onPacket(p); }, &why);
        if (result == NetfilterQueue::ReadResult::drained) return;
        if (result == NetfilterQueue::ReadResult::failed) {
            logLine(why + "; flows are no longer judged");
            std::lock_guard lock(mutex);
            deactivate();
            // Set after deactivate, which leaves the flag alone, so the next configuration check
            // does not reopen the queue until the configuration has been off.
            failedWhileEnabled = true;
            return;
        }
    }
}

void KernelFlowSource::Impl::drainLog() {
    // Called without the lock from run, and under the lock through nameLookup from table calls. A
    // read failure closes only the log, and flows keep being judged.
    for (int i = 0; i < kReadsPerRound && dnsLog; ++i) {
        std::string why;
        auto result = dnsLog->readOne([this](const NetfilterLog::Packet& logged) { onLogged(logged); }, &why);
        if (result == NetfilterLog::ReadResult::drained) return;
        if (result == NetfilterLog::ReadResult::failed) {
            logLine(why + "; DNS answers are no longer read");
            dnsLog.reset();
            return;
        }
    }
}

void KernelFlowSource::Impl::onPacket(const NetfilterQueue::Packet& p) {
    // Parsing happens before the lock is taken. A packet that cannot be parsed, or is not TCP,
    // goes back with the passed mark and never reaches the table.
    auto packet = parseIpPacket(p.bytes);
    std::lock_guard lock(mutex);
    if (!packet || packet->protocol != TransportProtocol::tcp) {
        queue->repeat(p.id, p.mark | options.marks.passed);
        return;
    }
    KernelFlowTable::Output out;
    // The message id and mark identify the packet for its later verdict. The user is the sending
    // socket's owner, when the kernel reports one.
    table.packet({p.id, p.mark, p.user}, *packet, nameLookup, Clock::now(), out);
    apply(out);
}

void KernelFlowSource::Impl::onLogged(const NetfilterLog::Packet& logged) {
    auto packet = parseIpPacket(logged.bytes);
    if (!packet) return;
    const bool tcp = packet->protocol == TransportProtocol::tcp;
    std::vector<DnsMessage> messages;
    // Over TCP one segment may carry several DNS messages; over UDP it carries one.
    if (tcp) {
        messages = parseDnsMessagesOverTcp(packet->payload);
    } else if (auto one = parseDnsMessage(packet->payload)) {
        messages.push_back(std::move(*one));
    }
    const Clock::time_point now = Clock::now();
    if (logged.outbound) {
        // A query counts only with the user whose socket sent it.
        if (packet->destinationPort != 53 || !logged.user) return;
        const DnsEndpoints endpoints{packet->source, packet->destination, packet->sourcePort, 53, tcp};
        for (const DnsMessage& m : messages) names.query(*logged.user, endpoints, m, now);
    } else {
        // Inbound answers need no user: only queries carry one.
        if (packet->sourcePort != 53) return;
        const DnsEndpoints endpoints{packet->destination, packet->source, packet->destinationPort, 53, tcp};
        for (const DnsMessage& m : messages) names.answer(endpoints, m, now);
    }
}

// Log lines always go out. Packet verdicts go out only while a queue is open, and provider
// requests only while a sink is attached.
void KernelFlowSource::Impl::apply(KernelFlowTable::Output& out) {
    for (const std::string& line : out.logLines) log::nslog(line);
    if (queue) {
        for (const PacketVerdict& v : out.verdicts) {
            switch (v.action) {
                // pass and resetConnection send the packet back through the rules with a mark
                // added to its own. For resetConnection, the dropped mark is what gets the
                // connection reset.
                case PacketAction::pass: queue->repeat(v.id, v.mark | options.marks.passed); break;
                case PacketAction::allowConnection:
                    // Marking and letting it go on is enough, save for a connection's first packet, which the
                    // rules after ours judge as the opening of a connection.
                    if (v.opensConnection) {
                        queue->repeat(v.id, v.mark | options.marks.allowed);
                    } else {
                        queue->accept(v.id, v.mark | options.marks.allowed);
                    }
                    break;
                case PacketAction::resetConnection: queue->repeat(v.id, v.mark | options.marks.dropped); break;
                case PacketAction::drop: queue->drop(v.id); break;
            }
        }
    }
    // Without a provider, requests are discarded. Their flows stay waiting until the verdict
    // deadline in tick lets them through.
    if (!sink) return;
    // The callbacks hold only a weak pointer, so a verdict arriving after the source is destroyed
    // is ignored.
    std::weak_ptr<Impl> weak = weak_from_this();
    for (FlowRequest& r : out.requests) {
        if (r.kind == FlowRequest::Kind::newFlow) {
            sink->newFlow(r.flow, r.withdrawn,
                          [weak, key = r.key, serial = r.serial](std::optional<NEFilterNewFlowVerdict> verdict) {
                              auto self = weak.lock();
                              if (!self) return;
                              std::lock_guard lock(self->mutex);
                              KernelFlowTable::Output next;
                              // The key and serial let the table ignore a verdict for a flow that
                              // has since been forgotten or replaced on the same endpoints.
                              self->table.newFlowVerdict(key, serial, verdict, Clock::now(), next);
                              self->apply(next);
                          });
        } else {
            sink->outboundData(r.flow, std::move(r.bytes), r.withdrawn,
                               [weak, key = r.key, serial = r.serial](NEFilterDataVerdict verdict) {
                                   auto self = weak.lock();
                                   if (!self) return;
                                   std::lock_guard lock(self->mutex);
                                   KernelFlowTable::Output next;
                                   self->table.dataVerdict(key, serial, verdict, Clock::now(), next);
                                   self->apply(next);
                               });
        }
    }
}

KernelFlowSource::KernelFlowSource(Options options) : impl_(std::make_shared<Impl>(std::move(options))) {
    // The thread gets a raw pointer, which stays valid because the destructor joins the thread
    // before impl_ is released. make_shared provides the weak_from_this that apply's callbacks
    // need.
    impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

KernelFlowSource::~KernelFlowSource() {
    // Quit deactivates on the thread itself, so the rules are gone and the held packets released
    // before join returns.
    impl_->inbox.push(Quit{});
    impl_->thread.join();
}

void KernelFlowSource::providerStarted(FlowSink& sink) { impl_->inbox.push(Started{&sink}); }

void KernelFlowSource::providerStopping() {
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    impl_->inbox.push(Stopping{done});
    // Blocks the caller until the thread has handled Stopping, so called on the source's own
    // thread it would wait forever.
    future.wait();
}

}  // namespace platform::netext
