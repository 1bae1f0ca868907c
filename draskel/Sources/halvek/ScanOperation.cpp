#include "draskel/Sources/halvek/ScanOperation.h"

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "draskel/Sources/draskel-api/Events.h"
#include "draskel/Sources/halvek/Preferences.h"
#include "draskel/Sources/hvkc/hvkc.h"
#include "draskel/Sources/util/ToJson.h"
#include "platform/bundle/Bundle.h"
#include "platform/installation/InstallationSettings.h"
#include "platform/log/Log.h"

namespace halvek {

namespace {

std::mutex senderMutex;
kestrane_api::EventCallback& threatSender() {
    static kestrane_api::EventCallback sender;
    return sender;
}

const char* const kSignaturesFolder = "/Library/Application Support/Orvessa for Trisk/Process Scanning Signatures";
const char* const kRedistFolder = "/Contents/Library/ql-redist/mac-10.7-x86_64/";

// The operation that runs now, as a stop from another thread finds it. One runs at a time (the scheduler's
// queue is serial).
struct RunningOperation {
    std::mutex mutex;
    std::condition_variable ended;
    bool running = false;
    bool stopRequested = false;
    hvkc_context* context = nullptr;  // while the operation holds one
};

RunningOperation& runningOperation() {
    static auto* running = new RunningOperation;  // never destroyed: a stop may come while the process exits
    return *running;
}

// One operation, from its admission to its return.
class OperationRun {
public:
    OperationRun() {
        RunningOperation& r = runningOperation();
        std::lock_guard lock(r.mutex);
        r.running = true;
        r.stopRequested = false;
    }
    ~OperationRun() {
        RunningOperation& r = runningOperation();
        {
            std::lock_guard lock(r.mutex);
            r.running = false;
            r.context = nullptr;
        }
        r.ended.notify_all();
    }
    OperationRun(const OperationRun&) = delete;
    OperationRun& operator=(const OperationRun&) = delete;

    // True once a stop has come; logs, the first time it is seen, that the rest is skipped.
    bool stopped() {
        RunningOperation& r = runningOperation();
        bool stop;
        {
            std::lock_guard lock(r.mutex);
            stop = r.stopRequested;
        }
        if (stop && !reported_) {
            reported_ = true;
            platform::log::nslog("Scan operation stopped: the rest of it is skipped");
        }
        return stop;
    }
    // Makes the context reachable by a stop; one that came before stops it at once.
    void attach(hvkc_context* context) {
        RunningOperation& r = runningOperation();
        std::lock_guard lock(r.mutex);
        r.context = context;
        if (r.stopRequested) hvkc_stop(context, halvekLogCallback);
    }
    // Before the context is released: no stop may reach it after this.
    void detach() {
        RunningOperation& r = runningOperation();
        std::lock_guard lock(r.mutex);
        r.context = nullptr;
    }

private:
    bool reported_ = false;
};

void scanOperation(const ScanLocations& locations, OperationRun& run);

}  // namespace

void stopRunningOperation(const std::string& why) {
    RunningOperation& r = runningOperation();
    std::lock_guard lock(r.mutex);
    if (!r.running || r.stopRequested) return;
    platform::log::nslog("Stopping the running scan operation: " + why);
    r.stopRequested = true;
    // Under the lock, so that the operation cannot release the context meanwhile.
    if (r.context) hvkc_stop(r.context, halvekLogCallback);
}

bool waitUntilNoOperationRuns(std::chrono::milliseconds limit) {
    RunningOperation& r = runningOperation();
    std::unique_lock lock(r.mutex);
    return r.ended.wait_for(lock, limit, [&] { return !r.running; });
}

void setThreatEventSender(kestrane_api::EventCallback sender) {
    std::lock_guard lock(senderMutex);
    threatSender() = std::move(sender);
}

extern "C" void halvekLogCallback(const char* text) {
    platform::log::nslog(std::string("QLD Controller: ") + (text ? text : ""));
}

extern "C" void halvekThreatCallback(const char* description, const char* reason) {
    std::string d = description ? description : "";
    std::string r = reason ? reason : "";
    platform::log::nslog("Received: description " + d + ",reason " + r);
    kestrane_api::EventCallback sender;
    {
        std::lock_guard lock(senderMutex);
        sender = threatSender();
    }
    if (sender) sender(draskel::util::toJson(draskel_api::EventOnBlockedContent(d, r)));
}

ScanLocations scanLocations(const std::string& daemonBundlePath) {
    return {platform::installation::underSystemRoot(kSignaturesFolder),
            daemonBundlePath + kRedistFolder + "libqlupdatesdk.dylib",
            daemonBundlePath + kRedistFolder + "libqlscan.dylib"};
}

void maybeScanOperation() { maybeScanOperation(scanLocations(platform::bundle::Bundle::main().bundlePath())); }

void maybeScanOperation(const ScanLocations& locations) {
    // Running from before the state is read: a stopScanning that stores its state after this read stops it.
    OperationRun run;
    if (Preferences::state().payload.isScanning) {
        scanOperation(locations, run);
        platform::log::nslog("Scan Operation Completed");
    } else {
        platform::log::nslog("Skipping Scan: isScanning set to false");
    }
}

void scanOperation() { scanOperation(scanLocations(platform::bundle::Bundle::main().bundlePath())); }

void scanOperation(const ScanLocations& locations) {
    OperationRun run;
    scanOperation(locations, run);
}

namespace {

void scanOperation(const ScanLocations& locations, OperationRun& run) {
    std::error_code ec;
    if (std::filesystem::is_directory(locations.signaturesFolder, ec)) {
        platform::log::nslog("Folder already exists at: " + locations.signaturesFolder);
    } else if (std::filesystem::create_directories(locations.signaturesFolder, ec), !ec) {
        platform::log::nslog("Folder structure created successfully at: " + locations.signaturesFolder);
    } else {
        platform::log::nslog("Error creating folder structure: " + ec.message());
    }

    // The texts stay alive until the whole bridge sequence has ended: the updater borrows the folder's.
    const char* folder = locations.signaturesFolder.c_str();
    hvkc_context* context = hvkc_create_unitialized_context();
    if (!context) {
        platform::log::nslog("QLD Controller: no bridge context, no scan");
        return;
    }
    run.attach(context);
    // A stopped operation skips what is left, but frees what it made as every operation does.
    if (!run.stopped()) {
        hvkc_create_updater(context, halvekLogCallback, folder, locations.updateLibrary.c_str());
        hvkc_updater_download(context, halvekLogCallback);
    }
    if (!run.stopped()) hvkc_updater_install(context, halvekLogCallback);
    hvkc_create_scan_controller(context, halvekLogCallback);
    if (!run.stopped() &&
        hvkc_scan_controller_init(context, halvekLogCallback, folder, locations.scanLibrary.c_str()) == 0) {
        hvkc_create_scanner(context, halvekLogCallback, halvekThreatCallback);
        hvkc_scanner_scan_memory(context, halvekLogCallback);
        hvkc_scanner_free(context, halvekLogCallback);
    }
    run.stopped();  // logged here when what it stopped was the scan
    hvkc_updater_free(context, halvekLogCallback);
    hvkc_scan_controller_close(context, halvekLogCallback);
    hvkc_scan_controller_free(context, halvekLogCallback);
    run.detach();
    free(context);
}

}  // namespace

}  // namespace halvek
