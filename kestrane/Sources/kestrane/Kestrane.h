// The module behind libkestrane's C interface: the shared dispatch layer (HostLibrary.h) bound to the
// content-filter back ends. A host bundle below the system's "/Applications/" whose name ends with ".app"
// gets the XPC back end with the owner name derived from that name; any other host gets the mock, without
// an owner name. The exported functions call these two and nothing else.
#pragma once

#include <string>
#include <string_view>

#include "kestrane/Sources/kestrane/HostLibrary.h"
#include "kestrane/Sources/kestrane-api/KestraneStub.h"

namespace kestrane {

struct KestraneLibrary {
    using Protocol = kestrane_api::KestraneProtocol;
    static constexpr std::string_view initializeName = "vx_content_filtering_initialize";
    static constexpr std::string_view notInitializedLine = "Kestrane not initialized";

    static Choice<Protocol> chooseBackEnd(const std::string& bundlePath, const std::string& bundleName);
    static void beforeEvent(const std::string&) {}
    static void callHost(void* context, HostCallback callback, const char* text);
};

void initialize(void* context, HostCallback callback, const char* optionsAsJsonUnsafe);
void executeCommands(const char* commandsAsJsonUnsafe);

}  // namespace kestrane
