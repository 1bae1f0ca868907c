#include "draskel/Sources/hvkcpp/ql-include/QL_Update_Controller_N.h"

#include <dlfcn.h>

#include <atomic>
#include <string>

#include "platform/installation/InstallationSettings.h"

namespace hvkcpp {

namespace {

// Download progress, shared by every controller in the process; reset by each event 0.
std::atomic<std::uint64_t> total_size{0};
std::atomic<std::uint64_t> last_rep_size{0};

constexpr std::uint64_t kProgressStep = 4194304;  // one line per 4 MiB
constexpr std::uint64_t kMegabyte = 1048576;

}  // namespace

QL_Update_Controller_N::QL_Update_Controller_N(LogCallback log, const char* localFolder, const char* libraryPath)
    : localFolder_(localFolder), log_(log) {
    ClearUpdateSdkEntryPoints();
    if (!LoadUpdateLibrary(libraryPath)) return;
    updater_ = pfnQLUpdSdkCreate();
    if (!updater_) logLine(log_, "UpdateSigs: Failed to create Updater instance");
}

QL_Update_Controller_N::~QL_Update_Controller_N() {
    std::lock_guard lock(mutex_);
    if (updater_ && pfnQLUpdSdkDestroy) pfnQLUpdSdkDestroy(updater_);
    updater_ = nullptr;
    if (library_) {
        ClearUpdateSdkEntryPoints();
        ::dlclose(library_);
        library_ = nullptr;
    }
}

bool QL_Update_Controller_N::LoadUpdateLibrary(const char* libraryPath) {
    // dlopen(NULL) would hand back the daemon itself.
    if (!libraryPath || !*libraryPath) {
        logLine(log_, "Unable to load the update library: ; error code: no library path given");
        return false;
    }
    void* handle = ::dlopen(libraryPath, RTLD_LAZY | RTLD_LOCAL);
    if (!handle) {
        const char* error = ::dlerror();
        logLine(log_, std::string("Unable to load the update library: ") + libraryPath + "; error code: " +
                          (error ? error : ""));
        return false;
    }
    if (library_) ::dlclose(library_);
    library_ = handle;
    if (ResolveUpdateSdkEntryPoints(library_)) return true;

    logLine(log_, "Failed to load at least a function from updatelib");
    ClearUpdateSdkEntryPoints();
    ::dlclose(library_);
    library_ = nullptr;
    return false;
}

bool QL_Update_Controller_N::setOption(std::int32_t option, void* value, const char* failureText) {
    if (pfnQLUpdSdkSetOption(updater_, option, value) == 0) return true;
    logLine(log_, failureText);
    return false;
}

std::uint32_t QL_Update_Controller_N::DownloadUpdate() {
    std::lock_guard lock(mutex_);
    // Without the slots (emptied by another controller) the instance is as good as none.
    if (!updater_ || !pfnQLUpdSdkSetOption) {
        logLine(log_, "UpdateSigs: Update requested but no update handle");
        return kNoUpdater;
    }
    const std::string& server = platform::installation::settings().updateServerAddress;
    void* folder = const_cast<char*>(localFolder_);
    std::int32_t saveInstall = 1;
    std::int32_t userVersionId = 1;
    bool ok = true;
    ok &= setOption(600, const_cast<char*>(server.c_str()), "UpdateSigs: Failed to setup server URL");
    ok &= setOption(699, folder, "Failed to setup local folder");
    ok &= setOption(6, folder, "Failed to setup local cache folder");
    ok &= setOption(695, folder, "Failed to setup local source folder");
    ok &= setOption(610, &saveInstall, "UpdateSigs: Failed to set save install flag");
    ok &= setOption(605, &userVersionId, "UpdateSigs: Failed to set UserVersionId flag");
    ok &= setOption(602, reinterpret_cast<void*>(&UpdateCallback), "Failed to setup update callback");
    // Without its context the callback could not log; nothing more is tried.
    if (!setOption(603, this, "Failed to setup update callback context")) return kUpdateFailed;
    if (!ok) return kUpdateFailed;

    std::int32_t status = pfnQLUpdSdkPerformUpdate(updater_);
    if (status == 0) return kSuccess;
    logLine(log_, "Failed to perform update: " + std::to_string(status));
    return kUpdateFailed;
}

std::uint32_t QL_Update_Controller_N::InstallUpdate() {
    std::lock_guard lock(mutex_);
    if (!updater_ || !pfnQLUpdSdkSetOption) {
        logLine(log_, "UpdateSigs: Update requested but no update handle");
        return kNoUpdater;
    }
    void* folder = const_cast<char*>(localFolder_);
    std::int32_t saveInstall = 1;
    bool ok = true;
    ok &= setOption(699, folder, "Failed to setup local folder");
    ok &= setOption(6, folder, "Failed to setup local cache folder");
    ok &= setOption(695, folder, "Failed to setup local source folder");
    ok &= setOption(602, reinterpret_cast<void*>(&UpdateCallback), "Failed to setup update callback");
    ok &= setOption(610, &saveInstall, "UpdateSigs: Failed to set save install flag");
    if (!setOption(603, this, "Failed to setup update callback context")) return kUpdateFailed;
    if (!ok) return kUpdateFailed;

    std::int32_t status = pfnQLUpdSdkPerformInstall(updater_);
    if (status == 0) return kSuccess;
    logLine(log_, "Failed to perform install: " + std::to_string(status));
    return kUpdateFailed;
}

std::int32_t QL_Update_Controller_N::UpdateCallback(std::int32_t event, void* data, void* context) {
    LogCallback log = context ? static_cast<QL_Update_Controller_N*>(context)->log_ : nullptr;
    switch (event) {
        case 0:
            logLine(log, "UpdateSigs: Update started");
            total_size = 0;
            last_rep_size = 0;
            break;
        case 30:
            logLine(log, "UpdateSigs: library reports no update available ");
            break;
        case 40:
        case 50:
            break;
        case 60:
            if (data) total_size = *static_cast<const std::uint64_t*>(data);
            break;
        case 70: {
            if (!data) break;
            std::uint64_t current = *static_cast<const std::uint64_t*>(data);
            // Unsigned on purpose: a value below the last reported one wraps and is reported at once.
            if (current - last_rep_size.load() >= kProgressStep) {
                logLine(log, "UpdateSigs: Downloaded " + std::to_string(current / kMegabyte) + " out of " +
                                 std::to_string(total_size.load() / kMegabyte) + " megabytes");
                last_rep_size = current;
            }
            break;
        }
        default:
            logLine(log, "UpdateSigs: Callback received event " + std::to_string(event));
            break;
    }
    return 0;
}

}  // namespace hvkcpp
