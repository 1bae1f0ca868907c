// An extension for the sysext tests: serves the mach service that its bundle's Info.plist declares
// (NetworkExtension > NEMachServiceName) until it is ended, and says so on standard error.
#include "platform/bundle/Bundle.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/log/Log.h"
#include "platform/xpc/Listener.h"

int main() {
    using platform::bundle::Bundle;
    const auto* networkExtension = Bundle::main().objectForInfoDictionaryKey("NetworkExtension");
    const auto* name = networkExtension ? (*networkExtension)["NEMachServiceName"] : nullptr;
    if (!name || !name->text()) {
        platform::log::nslog("test extension: no mach service declared");
        return 1;
    }
    auto listener = platform::xpc::Listener::machService(*name->text());
    listener->resume();
    platform::log::nslog("test extension: listening on " + *name->text());
    platform::dispatch::dispatchMain();
}
