#include "draskel/Sources/pimsey/DraskelController.h"

#include <string>

#include "draskel/Sources/draskel-api/Events.h"
#include "draskel/Sources/draskel/Draskel.h"
#include "draskel/Sources/util/ToJson.h"
#include "platform/log/Log.h"

namespace pimsey {

namespace {

// The library keeps the pointer for good, so the text lives as long as the process.
char context[] = "PimseyContext";

void callbackClosure(void*, const char* eventJson) {
    if (!eventJson) return;
    platform::log::nslog(std::string("Received event: ") + eventJson);
}

}  // namespace

void DraskelController::initialize() {
    const draskel_api::InitOptions options{std::string("Not real"), 0};
    draskel::initialize(context, &callbackClosure, draskel::util::toJson(options).c_str());
}

}  // namespace pimsey
