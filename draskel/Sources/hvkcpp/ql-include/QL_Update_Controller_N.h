// Keeps the scan engine's signatures current through the vendor's update library
// ("libqlupdatesdk.dylib", loaded at run time): one updater instance per controller, one download and one
// install per scan operation, every step and the download's progress reported through the log callback.
//
// A download has a deadline (the installation's VX_UPDATE_DEADLINE_SECONDS): one still running then is
// stopped through the library's stop entry point, so that a server that sends slowly holds the scan that
// waits for it no longer than that. Stop() ends a download the same way at any time.
//
// Threading: the controller's mutex serialises DownloadUpdate, InstallUpdate and the destructor. Stop() may
// be called from any thread while the controller exists; it never waits for a running download. The
// deadline is watched on a thread that lives as long as the download. The library calls UpdateCallback
// synchronously on the thread that runs DownloadUpdate or InstallUpdate; it takes no lock and touches only
// the process-wide progress state, as one controller runs at a time. Every log line is written on the
// thread of the operation it belongs to. Nothing here throws; every failure is a log line and, for the two
// operations, a result code.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "draskel/Sources/hvkcpp/ql-include/QL_Callbacks.h"
#include "draskel/Sources/hvkcpp/ql-include/UpdateSdkEntryPoints.h"

namespace hvkcpp {

class QL_Update_Controller_N {
public:
    static constexpr std::uint32_t kSuccess = 0;
    static constexpr std::uint32_t kNoUpdater = 0xA0000001;
    static constexpr std::uint32_t kUpdateFailed = 0xA0000007;

    // The local folder is borrowed: the caller keeps the text alive for the controller's whole life.
    QL_Update_Controller_N(LogCallback log, const char* localFolder, const char* libraryPath);
    ~QL_Update_Controller_N();
    QL_Update_Controller_N(const QL_Update_Controller_N&) = delete;
    QL_Update_Controller_N& operator=(const QL_Update_Controller_N&) = delete;

    bool LoadUpdateLibrary(const char* libraryPath);
    std::uint32_t DownloadUpdate();
    std::uint32_t InstallUpdate();
    // Ends the running download through the library's stop entry point, and keeps any later one from
    // starting: DownloadUpdate then fails with kUpdateFailed and says that it was stopped.
    void Stop();

    static std::int32_t UpdateCallback(std::int32_t event, void* data, void* context);

private:
    // Sets one option; false (with its failure line logged) when the library refused it.
    bool setOption(std::int32_t option, void* value, const char* failureText);
    // Asks the library to end its transfer, if it has an instance.
    void stopTransfer();
    // Logs the failure of a library call: its status, then in words what failed.
    void logFailure(const char* call, std::int32_t status, const std::string& words);

    void* library_ = nullptr;
    const char* localFolder_;
    LogCallback log_;
    std::mutex mutex_;
    void* updater_ = nullptr;

    std::atomic<bool> stopRequested_{false};
    // Held while the library is asked to stop, and while the instance and the library go away.
    std::mutex stopMutex_;
    // The library's stop entry point, kept apart from the process-wide slots so that a stop never reads
    // a slot that another thread writes.
    PFN_QLUpdSdkStop stopEntry_ = nullptr;
};

}  // namespace hvkcpp
