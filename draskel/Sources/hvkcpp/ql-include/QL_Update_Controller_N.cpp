/*
 * Runs one update-library instance through a download and an install. The constructor loads the
 * library and creates the instance. Each operation then sets the instance's options and makes one
 * library call while holding mutex_. The destructor destroys the instance and unloads the library.
 * A download is watched by a DownloadDeadline whose thread calls stopTransfer once the limit
 * passes, the same path Stop takes after setting its flag. stopMutex_ orders every stop against
 * the destructor, and UpdateCallback turns the library's events into log lines using progress
 * counters shared by the whole process.
 */
#include "draskel/Sources/hvkcpp/ql-include/QL_Update_Controller_N.h"

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "platform/installation/InstallationSettings.h"

namespace hvkcpp {

namespace {

// Download progress, shared by every controller in the process; reset by each event 0.
std::atomic<std::uint64_t> total_size{0};
// The byte count at which the last progress line was written; the next line waits until the
// download has grown kProgressStep bytes past it.
std::atomic<std::uint64_t> last_rep_size{0};

constexpr std::uint64_t kProgressStep = 4194304;  // one line per 4 MiB
constexpr std::uint64_t kMegabyte = 1048576;

// Stops a download once its deadline has passed, from a thread of its own that ends with the download.
class DownloadDeadline {
public:
    // The deadline is fixed when the object is made, just before the transfer starts; if no thread
    // can be started the constructor throws std::system_error, which DownloadUpdate catches.
    DownloadDeadline(std::chrono::seconds limit, std::function<void()> stop)
        : thread_([this, deadline = std::chrono::steady_clock::now() + limit, stop = std::move(stop)] {
              std::unique_lock lock(mutex_);
              // True only when end() set ended_ before the deadline; a spurious wake-up rechecks
              // the predicate, so the thread leaves early only for a real end.
              if (endedChanged_.wait_until(lock, deadline, [this] { return ended_; })) return;
              // passed_ is written under the lock and read by end() only after join, so end()
              // always sees the final value.
              passed_ = true;
              // Released before stop() so that no call into the library is made while mutex_ is
              // held.
              lock.unlock();
              stop();
          }) {}
    ~DownloadDeadline() { end(); }
    DownloadDeadline(const DownloadDeadline&) = delete;
    DownloadDeadline& operator=(const DownloadDeadline&) = delete;

    // Called once the download has returned; true when the deadline passed first and the download was
    // stopped.
    bool end() {
        // A second call, such as the destructor's after DownloadUpdate already called end(), finds
        // the thread joined and only returns the stored outcome.
        if (!thread_.joinable()) return passed_;
        {
            std::lock_guard lock(mutex_);
            // Set under the lock so the watcher cannot test the predicate, miss the change and
            // then sleep until the deadline.
            ended_ = true;
        }
        endedChanged_.notify_all();
        // After the join, stop() has returned and the thread no longer uses this object, so its
        // outcome can be read and the object destroyed.
        thread_.join();
        return passed_;
    }

private:
    std::mutex mutex_;
    std::condition_variable endedChanged_;
    bool ended_ = false;
    bool passed_ = false;
    std::thread thread_;  // last, so that it starts once the rest exists
};

}  // namespace

// If the library cannot be loaded, or the instance not created, updater_ stays null, and both
// operations then answer kNoUpdater.
QL_Update_Controller_N::QL_Update_Controller_N(LogCallback log, const char* localFolder, const char* libraryPath)
    : localFolder_(localFolder), log_(log) {
    ClearUpdateSdkEntryPoints();
    if (!LoadUpdateLibrary(libraryPath)) return;
    // Copied while this thread has just filled the slot; stopTransfer then uses only this copy.
    stopEntry_ = pfnQLUpdSdkStop;
    updater_ = pfnQLUpdSdkCreate();
    if (!updater_) logLine(log_, "UpdateSigs: Failed to create Updater instance");
}

QL_Update_Controller_N::~QL_Update_Controller_N() {
    std::lock_guard lock(mutex_);
    // The order matters: a download holds mutex_ while it joins a deadline thread that may be
    // waiting for stopMutex_, so taking stopMutex_ first could hang. Holding both means no
    // operation and no stop can use the instance while it is destroyed.
    std::lock_guard stopping(stopMutex_);
    if (updater_ && pfnQLUpdSdkDestroy) pfnQLUpdSdkDestroy(updater_);
    updater_ = nullptr;
    stopEntry_ = nullptr;
    if (library_) {
        // The slots are emptied before dlclose so that none is left pointing into unloaded code.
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
    // Any earlier handle is closed only after the new open succeeded, so a failed open keeps the
    // old library loaded.
    if (library_) ::dlclose(library_);
    library_ = handle;
    if (ResolveUpdateSdkEntryPoints(library_)) return true;

    logLine(log_, "Failed to load at least a function from updatelib");
    // After a partial lookup the slots are emptied and the library closed, so no slot points into
    // it.
    ClearUpdateSdkEntryPoints();
    ::dlclose(library_);
    library_ = nullptr;
    return false;
}

bool QL_Update_Controller_N::setOption(std::int32_t option, void* value, const char* failureText) {
    // The library returns 0 for success; any other status is logged with the given text and
    // reported as false.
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
    // Collecting with &= tries every option even after one is refused, so each refusal gets its
    // own log line before the call fails.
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
    // Checked after the options are set and before the transfer starts, so an earlier Stop keeps
    // the server from being contacted; a later Stop reaches the running transfer through
    // stopTransfer.
    if (stopRequested_.load()) {
        logLine(log_, "UpdateSigs: The signature download was stopped before it began: scanning was switched off "
                      "or the daemon is ending");
        return kUpdateFailed;
    }

    // A limit of 0 makes the deadline already passed, so the watcher stops the transfer at once.
    const std::size_t limit = platform::installation::settings().updateDeadlineSeconds;
    std::optional<DownloadDeadline> deadline;
    try {
        // If no thread can be made, the download still runs, only unwatched: deadline stays empty
        // and deadlinePassed comes out false.
        deadline.emplace(std::chrono::seconds(limit), [this] { stopTransfer(); });
    } catch (const std::system_error& e) {
        logLine(log_, std::string("UpdateSigs: The signature download runs without its deadline: no thread to "
                                  "watch it (") + e.what() + ")");
    }
    std::int32_t status = pfnQLUpdSdkPerformUpdate(updater_);
    // end() joins the watcher before the outcome is judged. Even when the deadline passed, a
    // status of 0 is still reported as success.
    const bool deadlinePassed = deadline && deadline->end();
    if (status == 0) return kSuccess;
    // The cause is chosen in this order: the deadline first, then a Stop, then the library's own
    // failure. A download hit by both the deadline and a Stop is reported as the deadline.
    if (deadlinePassed) {
        logFailure("Failed to perform update: ", status,
                   "The signature download did not end within its deadline of " + std::to_string(limit) +
                       " seconds and was stopped; the scan goes on with the signatures already installed");
    } else if (stopRequested_.load()) {
        logFailure("Failed to perform update: ", status,
                   "The signature download was stopped: scanning was switched off or the daemon is ending");
    } else {
        logFailure("Failed to perform update: ", status,
                   "The signature download failed: " + DescribeUpdateSdkStatus(status) +
                       "; the signatures already installed stay in use");
    }
    return kUpdateFailed;
}

void QL_Update_Controller_N::Stop() {
    // The flag is set first so that a DownloadUpdate not yet at its check refuses to start. mutex_
    // is not taken, so Stop never waits for the running download.
    stopRequested_ = true;
    stopTransfer();
}

void QL_Update_Controller_N::stopTransfer() {
    // The lock keeps the destructor from destroying the instance between the check and the call.
    std::lock_guard lock(stopMutex_);
    if (updater_ && stopEntry_) stopEntry_(updater_);
}

void QL_Update_Controller_N::logFailure(const char* call, std::int32_t status, const std::string& words) {
    logLine(log_, call + std::to_string(status));
    logLine(log_, "UpdateSigs: " + words);
}

// Sets only the folder, callback and save-install options, not the server or user version, and
// runs the install with no deadline and no stop check.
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
    logFailure("Failed to perform install: ", status,
               "The signature install failed: " + DescribeUpdateSdkStatus(status) +
                   "; the signatures already installed stay in use");
    return kUpdateFailed;
}

std::int32_t QL_Update_Controller_N::UpdateCallback(std::int32_t event, void* data, void* context) {
    // A null context does not end the callback; the events are still handled, with a null log
    // callback handed to logLine.
    LogCallback log = context ? static_cast<QL_Update_Controller_N*>(context)->log_ : nullptr;
    switch (event) {
        case 0:
            logLine(log, "UpdateSigs: Update started");
            // Resetting here keeps one update's progress from carrying into the next, since the
            // counters are shared across controllers.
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
    // Every event, known or not, gets 0.
    return 0;
}

}  // namespace hvkcpp
