/*
 * Binds the process-scanning back end, logging and C callback to the shared host library. The
 * module's two functions forward straight to it.
 */
#include "draskel/Sources/draskel/Draskel.h"

#include "draskel/Sources/lib-impl/DraskelApiImpl.h"
#include "vx/draskel.h"

namespace draskel {

// Ignores the bundle path; each call makes a new DraskelImpl.
kestrane::Choice<DraskelLibrary::Protocol> DraskelLibrary::chooseBackEnd(const std::string&, const std::string& bundleName) {
    return {std::make_shared<lib_impl::DraskelImpl>(), kestrane::ownerNameFromBundleName(bundleName)};
}

// Logs the event before it reaches the host.
void DraskelLibrary::beforeEvent(const std::string& eventJson) { platform::log::nslog("Triggering Event: " + eventJson); }

// Goes through the C trampoline, which skips a null callback.
void DraskelLibrary::callHost(void* context, HostCallback callback, const char* text) { c_call(context, callback, text); }

void initialize(void* context, HostCallback callback, const char* optionsAsJsonUnsafe) {
    kestrane::HostLibrary<DraskelLibrary>::initialize(context, callback, optionsAsJsonUnsafe);
}

void executeCommands(const char* commandsAsJsonUnsafe) {
    kestrane::HostLibrary<DraskelLibrary>::executeCommands(commandsAsJsonUnsafe);
}

}  // namespace draskel
