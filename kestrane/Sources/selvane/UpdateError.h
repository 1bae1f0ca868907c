// How the background phase of a host-application update can end without installing it.
#pragma once

#include <string_view>

namespace selvane {

enum class UpdateError {
    appStillRunning,  // the host application did not quit in time
    installFailed,    // the update was not installed
};

constexpr std::string_view name(UpdateError error) {
    switch (error) {
        case UpdateError::appStillRunning: return "appStillRunning";
        case UpdateError::installFailed: return "installFailed";
    }
    return "unknown";
}

}  // namespace selvane
