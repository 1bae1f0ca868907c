#include "draskel/Sources/halvek/ScanOperation.h"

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

}  // namespace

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
    if (Preferences::state().payload.isScanning) {
        scanOperation(locations);
        platform::log::nslog("Scan Operation Completed");
    } else {
        platform::log::nslog("Skipping Scan: isScanning set to false");
    }
}

void scanOperation() { scanOperation(scanLocations(platform::bundle::Bundle::main().bundlePath())); }

void scanOperation(const ScanLocations& locations) {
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
    hvkc_create_updater(context, halvekLogCallback, folder, locations.updateLibrary.c_str());
    hvkc_updater_download(context, halvekLogCallback);
    hvkc_updater_install(context, halvekLogCallback);
    hvkc_create_scan_controller(context, halvekLogCallback);
    if (hvkc_scan_controller_init(context, halvekLogCallback, folder, locations.scanLibrary.c_str()) == 0) {
        hvkc_create_scanner(context, halvekLogCallback, halvekThreatCallback);
        hvkc_scanner_scan_memory(context, halvekLogCallback);
        hvkc_scanner_free(context, halvekLogCallback);
    }
    hvkc_updater_free(context, halvekLogCallback);
    hvkc_scan_controller_close(context, halvekLogCallback);
    hvkc_scan_controller_free(context, halvekLogCallback);
    free(context);
}

}  // namespace halvek
