#include "kestrane/Sources/selvane/ExtensionStartup.h"

#include <memory>
#include <optional>

#include "kestrane/Sources/selvane-manager/SelvaneService.h"
#include "kestrane/Sources/selvane/FilterDataProvider.h"
#include "kestrane/Sources/selvane/Preferences.h"
#include "kestrane/Sources/selvane/SelvaneRegistry.h"
#include "kestrane/Sources/util/ToJson.h"
#include "platform/bundle/Bundle.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/log/Log.h"
#include "platform/netext/NEProvider.h"

namespace selvane {

namespace {

// Kept for the life of the process.
std::shared_ptr<SelvaneClientBroker> clientBroker;
std::optional<platform::defaults::KeyValueObservation> observer;
std::shared_ptr<selvane_manager::SelvaneService> selvaneService;

void sendToClients(const std::string& eventJson) {
    if (auto send = clientBroker->libApiImpl()->triggerEventFn()) send(eventJson);
}

}  // namespace

void runExtension() {
    // 1. The registry, and through it the one command handler, whose events go out through it; so do the
    // filter's, since every provider that the host makes is given the same way to the clients.
    clientBroker = SelvaneClientBroker::make();
    FilterDataProvider::registerProviderClass(sendToClients);

    // 2. Every stored state reaches every client; the option initial runs the handler once at once.
    observer = Preferences::sharedUserDefaults().observe(
        "StateKey", {.initial = true, .newValue = true}, [](const platform::defaults::KeyValueChange&) {
            platform::log::nslog("State Changed!");
            sendToClients(kestrane::util::toJson(Preferences::state()));
        });

    // 3-4. Not available until the filter provider starts.
    Preferences::updateState([](kestrane_api::EventOnStateChange& stored) {
        stored = kestrane_api::EventOnStateChange(stored.payload.secureDataStorePath, stored.payload.blockedCategories,
                                                  stored.payload.isFiltering, false);
    });

    // 5-6. The XPC service, when the bundle names it.
    auto machServiceName = platform::bundle::Bundle::main().textForInfoDictionaryKey("PMIExtensionMachServiceName");
    if (!machServiceName) {
        platform::log::nslog(
            "The extension's Info.plist has no text under PMIExtensionMachServiceName: no XPC service is started");
    } else {
        selvaneService = std::make_shared<selvane_manager::SelvaneService>(clientBroker, *machServiceName);
        selvaneService->startListener();
    }

    // 7-9.
    platform::netext::NEProvider::startSystemExtensionMode();
    platform::log::nslog("Starting the NEProvider");
    platform::dispatch::dispatchMain();
}

}  // namespace selvane
