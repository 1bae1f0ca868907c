// A system extension for the provider host's tests. It registers the provider class "TestFilterProvider",
// enters system extension mode and serves until it is killed. The provider logs every call it gets, so the
// test reads what the host handed it from standard error:
//   handleNewFlow asks for 8 outbound bytes, except of flows whose remote host is "nopeek.example"; a flow
//   with endpoints (the kernel's) also logs them and its direction;
//   handleOutboundData drops the flow when its bytes start with "DROP";
//   stopFilter completes only when the process receives SIGUSR1, so a test can see the host wait for it;
//   apply is refused when the bundle's Info.plist has VXTestRefuseApply set;
//   a call that begins while another is under way logs "test provider: calls overlap".
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "platform/bundle/Bundle.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/log/Log.h"
#include "platform/netext/NEFilterSocketFlow.h"
#include "platform/netext/NEProvider.h"
#include "platform/netext/ProviderRegistry.h"

namespace {

using namespace platform::netext;
using platform::log::nslog;

std::string thread() { return std::to_string(::gettid()); }

// The host promises one call at a time, from whichever thread.
std::atomic<int> callsUnderWay{0};
struct OneCall {
    OneCall() {
        if (callsUnderWay.fetch_add(1) != 0) nslog("test provider: calls overlap");
    }
    ~OneCall() { callsUnderWay.fetch_sub(1); }
};

std::string textOr(const std::optional<std::string>& text) { return text ? *text : "none"; }

class TestFilterProvider : public NEFilterDataProvider {
public:
    void startFilter(ErrorCompletion completionHandler) override {
        OneCall call;
        nslog("test provider: startFilter thread=" + thread());
        const auto* refuse = platform::bundle::Bundle::main().objectForInfoDictionaryKey("VXTestRefuseApply");
        if (refuse && refuse->flag() && *refuse->flag())
            refuseApplies(platform::foundation::NSError{"NEFilterErrorDomain", 1, "the configuration is invalid"});
        apply(NEFilterSettings{{}, NEFilterAction::allow}, std::move(completionHandler));
    }

    void stopFilter(NEProviderStopReason, StopCompletion completionHandler) override {
        OneCall call;
        nslog("test provider: stopFilter thread=" + thread());
        std::thread([completionHandler = std::move(completionHandler)] {
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, SIGUSR1);
            int signal = 0;
            sigwait(&set, &signal);
            nslog("test provider: stop completes");
            completionHandler();
        }).detach();
    }

    NEFilterNewFlowVerdict handleNewFlow(const NEFilterFlow& flow) override {
        OneCall call;
        const auto* socket = dynamic_cast<const NEFilterSocketFlow*>(&flow);
        std::optional<std::string> host = socket ? socket->remoteHostname() : std::nullopt;
        std::string endpoints;
        if (socket && socket->remoteEndpoint() && socket->localEndpoint()) {
            endpoints = " remote=" + socket->remoteEndpoint()->hostname + " " + socket->remoteEndpoint()->port +
                        " local=" + socket->localEndpoint()->hostname + " " + socket->localEndpoint()->port +
                        " direction=" + std::to_string(static_cast<int>(flow.direction()));
        }
        nslog("test provider: handleNewFlow thread=" + thread() + " kind=" + (socket ? "socket" : "plain") +
              " url=" + (flow.URL() ? flow.URL()->absoluteString() : "none") + " host=" + textOr(host) + endpoints);
        return NEFilterNewFlowVerdict::filterDataVerdict(false, 0, host != "nopeek.example", 8);
    }

    NEFilterDataVerdict handleOutboundData(const NEFilterFlow&, std::size_t offset,
                                           std::span<const std::uint8_t> bytes) override {
        OneCall call;
        std::string text(bytes.begin(), bytes.end());
        nslog("test provider: handleOutboundData thread=" + thread() + " offset=" + std::to_string(offset) +
              " bytes=[" + text + "]");
        return text.starts_with("DROP") ? NEFilterDataVerdict::drop() : NEFilterDataVerdict::allow();
    }
};

}  // namespace

int main() {
    // Blocked in every thread, so that only the stop completion's sigwait takes it.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    registerProviderClass("TestFilterProvider", [] { return std::make_shared<TestFilterProvider>(); });
    NEProvider::startSystemExtensionMode();
    platform::dispatch::dispatchMain();
}
