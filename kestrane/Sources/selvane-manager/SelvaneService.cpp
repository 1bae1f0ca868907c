/*
 * The extension service's log lines, written after resume() and on each accepted connection; only
 * the failure line includes the mach service name.
 */
#include "kestrane/Sources/selvane-manager/SelvaneService.h"

#include "platform/log/Log.h"

namespace selvane_manager {

void SelvaneServiceLogLines::started(const std::string&) {
    platform::log::nslog("Service Started, waiting for new connections");
}

void SelvaneServiceLogLines::notStarted(const std::string& name) {
    platform::log::nslog("Service not started: cannot listen on mach service " + name);
}

void SelvaneServiceLogLines::accepted() { platform::log::nslog("New connection to extension!"); }

}  // namespace selvane_manager
