// Keeps the scan engine's signatures current through the vendor's update library
// ("libqlupdatesdk.dylib", loaded at run time): one updater instance per controller, one download and one
// install per scan operation, every step and the download's progress reported through the log callback.
//
// Threading: the controller's mutex serialises DownloadUpdate, InstallUpdate and the destructor. The
// library calls UpdateCallback synchronously on the thread that runs DownloadUpdate or InstallUpdate; it
// takes no lock and touches only the process-wide progress state, as one controller runs at a time.
// Nothing here throws; every failure is a log line and, for the two operations, a result code.
#pragma once

#include <cstdint>
#include <mutex>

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

    static std::int32_t UpdateCallback(std::int32_t event, void* data, void* context);

private:
    // Sets one option; false (with its failure line logged) when the library refused it.
    bool setOption(std::int32_t option, void* value, const char* failureText);

    void* library_ = nullptr;
    const char* localFolder_;
    LogCallback log_;
    std::mutex mutex_;
    void* updater_ = nullptr;
};

}  // namespace hvkcpp
