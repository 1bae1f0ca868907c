#include "draskel/Sources/halvek/DaemonStartup.h"

#include <memory>
#include <optional>

#include "draskel/Sources/daemon-manager/DaemonService.h"
#include "draskel/Sources/halvek/DaemonRegistry.h"
#include "draskel/Sources/halvek/Preferences.h"
#include "draskel/Sources/halvek/ScanOperation.h"
#include "draskel/Sources/util/ScheduleOperation.h"
#include "draskel/Sources/util/ToJson.h"
#include "platform/bundle/Bundle.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/installation/InstallationSettings.h"
#include "platform/log/Log.h"

namespace halvek {

namespace {

// Kept for the life of the process.
draskel::util::Trigger maybeTriggerScan;
std::shared_ptr<DaemonClientBroker> clientBroker;
std::optional<platform::defaults::KeyValueObservation> observer;
std::shared_ptr<daemon_manager::DaemonService> halvekService;

// Through the handler's event function, which the registry points at its broadcast.
void sendToClients(const std::string& eventJson) {
    if (const auto& send = clientBroker->libApiImpl()->triggerEventFn()) send(eventJson);
}

}  // namespace

std::string scanQueueLabel() {
    return platform::installation::settings().scanQueueLabelPrefix + ".process-scanning.scan-operations";
}

void runDaemon() {
    // 1. Nothing runs until the first pull, in step 3.
    maybeTriggerScan = draskel::util::scheduleOperation([] { maybeScanOperation(); }, kScanInterval, scanQueueLabel());

    // 2. The registry, and through it the one command handler; findings reach the clients through it too.
    clientBroker = DaemonClientBroker::make();
    setThreatEventSender(sendToClients);

    // 3. Every stored state reaches every client and asks for a scan. The option initial runs the handler
    // once at once, and its pull arms the scheduler, whose first operation starts right away.
    observer = Preferences::sharedUserDefaults().observe(
        "StateKey", {.initial = true, .newValue = true}, [](const platform::defaults::KeyValueChange&) {
            platform::log::nslog("State Changed!");
            sendToClients(draskel::util::toJson(Preferences::state()));
            maybeTriggerScan();
        });

    // 4-5. Scanning stays as it was; the service counts as unavailable until a client says otherwise.
    Preferences::updateState([](draskel_api::EventOnStateChange& currentState) {
        currentState = draskel_api::EventOnStateChange(currentState.payload.isScanning, false);
    });

    // 6-7. The XPC service, when the bundle names it; without it the daemon still scans on its schedule.
    auto machServiceName = platform::bundle::Bundle::main().textForInfoDictionaryKey("PMDaemonMachServiceName");
    if (!machServiceName) {
        platform::log::nslog(
            "The daemon's Info.plist has no text under PMDaemonMachServiceName: no XPC service is started");
    } else {
        halvekService = std::make_shared<daemon_manager::DaemonService>(clientBroker, *machServiceName);
        halvekService->startListener();
    }

    // 8-9.
    platform::log::nslog("Waiting...");
    platform::dispatch::dispatchMain();
}

}  // namespace halvek
