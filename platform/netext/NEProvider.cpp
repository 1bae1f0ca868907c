/*
 * Starts the filter data provider that the main bundle's Info.plist names. The registry makes the
 * provider from its class name, and a ProviderHost with the installed options takes it over and
 * starts it. Only the first call of startSystemExtensionMode does this, on a detached thread, so
 * the caller returns at once and failures reach only the log.
 */
#include "platform/netext/NEProvider.h"

#include <atomic>
#include <thread>

#include "platform/log/Log.h"
#include "platform/netext/ProviderHost.h"
#include "platform/netext/ProviderRegistry.h"

namespace platform::netext {

std::optional<std::string> filterDataProviderClassName(const bundle::Bundle& bundle) {
    const bundle::PropertyList* extension = bundle.objectForInfoDictionaryKey(kNetworkExtensionKey);
    const bundle::PropertyList* classes = extension ? (*extension)[kProviderClassesKey] : nullptr;
    const bundle::PropertyList* name = classes ? (*classes)[kFilterDataProviderType] : nullptr;
    // Each lookup above yields null when its key is missing. So a missing level, a name that is
    // not text, or an empty name all give none.
    if (!name || !name->text() || name->text()->empty()) return std::nullopt;
    return *name->text();
}

namespace {

void startTheProviderNamedInTheBundle() {
    const bundle::Bundle& bundle = bundle::Bundle::main();
    auto name = filterDataProviderClassName(bundle);
    if (!name) {
        log::nslog("netext: the extension bundle " + bundle.bundlePath() +
                   " names no filter data provider class (Info.plist: NetworkExtension > NEProviderClasses > " +
                   kFilterDataProviderType + "); no provider is started");
        return;
    }
    auto provider = makeProvider(*name);
    if (!provider) {
        log::nslog("netext: no provider class is registered as \"" + *name + "\"; no provider is started");
        return;
    }
    log::nslog("netext: starting the filter data provider " + *name);
    // The system keeps the provider for the rest of the process.
    auto* host = new ProviderHost(std::move(provider), ProviderHost::Options::installed());
    host->start();
}

}  // namespace

void NEProvider::startSystemExtensionMode() {
    static std::atomic<bool> started{false};
    // exchange returns the previous value. The first caller sees false and goes on; every later
    // caller sees true.
    if (started.exchange(true)) {
        log::nslog("netext: system extension mode has been started already");
        return;
    }
    std::thread([] {
        // An exception leaving a detached thread's function would end the whole process through
        // std::terminate, so it is logged here instead.
        try {
            startTheProviderNamedInTheBundle();
        } catch (const std::exception& e) {
            log::nslog(std::string("netext: the filter data provider could not be started: ") + e.what());
        }
    }).detach();
}

}  // namespace platform::netext
