// How the background phase of a host-application update can end without installing it.
#pragma once

namespace selvane {

enum class UpdateError {
    appStillRunning,  // the host application did not quit in time
    installFailed,    // the update was not installed
};

}  // namespace selvane
