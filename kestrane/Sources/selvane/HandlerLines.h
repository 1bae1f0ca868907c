// The log lines that more than one part of the command handler writes, kept in one place so that the
// installation and the update never drift apart in how they say the same thing.
#pragma once

#include <string>
#include <string_view>

#include "platform/log/Log.h"

namespace selvane {

constexpr std::string_view kNoOwnerName = "ownerApplicationName is nil";

// "<what> stopped: ...", for a step that needed the local Application Support folder.
inline std::string noSupportFolderLine(std::string_view what) {
    return std::string(what) + " stopped: the Application Support folder can be neither found nor created";
}
inline void logNoSupportFolder(std::string_view what) { platform::log::nslog(noSupportFolderLine(what)); }

}  // namespace selvane
