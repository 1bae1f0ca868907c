// The module behind libdraskel's C interface: the shared dispatch layer (kestrane/Sources/kestrane/
// HostLibrary.h) bound to the process-scanning back end. Every initialise call makes the XPC back end, with
// the owner name derived from the host bundle's name, and every event is logged as "Triggering Event: "
// before it reaches the host. The exported functions call these two and nothing else; an executable that
// carries the library's code calls them directly.
#pragma once

#include <string>
#include <string_view>

#include "draskel/Sources/draskel-api/DraskelStub.h"
#include "kestrane/Sources/kestrane/HostLibrary.h"

namespace draskel {

using kestrane::HostCallback;

struct DraskelLibrary {
    using Protocol = draskel_api::DraskelProtocol;
    static constexpr std::string_view initializeName = "vx_process_scanning_initialize";
    static constexpr std::string_view notInitializedLine = "Draskel not initialized";

    static kestrane::Choice<Protocol> chooseBackEnd(const std::string& bundlePath, const std::string& bundleName);
    static void beforeEvent(const std::string& eventJson);
    static void callHost(void* context, HostCallback callback, const char* text);
};

void initialize(void* context, HostCallback callback, const char* optionsAsJsonUnsafe);
void executeCommands(const char* commandsAsJsonUnsafe);

}  // namespace draskel
