// The daemon's only contact with the ScanCore engine ("libqlscan.dylib", loaded at run time): the
// controller loads the library and starts and shuts down the engine; its Scanner owns one scan instance,
// scans the running processes, ends the processes the engine reports as threats and hands every finding to
// the daemon.
//
// Threading: the daemon drives both from its scan queue. The engine calls OnObjectScanComplete2 on the
// thread that runs ScanMemory, while ScanMemory holds the scanner's mutex. A scanner may be destroyed from
// another thread while it scans: the destructor sets the stop flag (every later callback answers 2, so the
// engine ends the scan) and then waits for the scan to return. Only one controller exists at a time; the
// entry-point slots are process-wide (ScanCoreEntryPoints.h). Nothing here throws; every failure is a log
// line.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "draskel/Sources/hvkcpp/ql-include/QL_Callbacks.h"
#include "draskel/Sources/hvkcpp/ql-include/ScanCbkParams.h"
#include "draskel/Sources/hvkcpp/ql-include/ScanCoreEntryPoints.h"

namespace hvkcpp {

class QL_Scan_Controller {
public:
    // Init's status when the library could not be loaded or lacks an entry point.
    static constexpr std::int32_t kLibraryUnavailable = -1;
    // Init's status when an argument is missing; nothing is loaded then.
    static constexpr std::int32_t kInvalidArgument = -2;

    explicit QL_Scan_Controller(LogCallback log);
    // Leaves the library loaded: Close is what shuts the engine down and unloads it.
    ~QL_Scan_Controller() = default;
    QL_Scan_Controller(const QL_Scan_Controller&) = delete;
    QL_Scan_Controller& operator=(const QL_Scan_Controller&) = delete;

    bool LoadLibrary(const char* libraryPath);
    std::int32_t Init(const char* signaturesFolder, const char* libraryPath);
    bool Close();

    class Scanner {
    public:
        // Must only be made after a successful Init.
        Scanner(LogCallback log, ThreatCallback threat);
        ~Scanner();
        Scanner(const Scanner&) = delete;
        Scanner& operator=(const Scanner&) = delete;

        bool ScanMemory();

        // Sets the stop flag, as the destructor does first; safe from any thread.
        void Stop() { stop_.store(true); }
        bool IsStopping() const { return stop_.load(); }

        // The engine's per-object callback; the context is the scanner.
        static void OnObjectScanComplete2(const _ScanCbkParams* params, std::int32_t* answer, void* context);
        void ReportObject(const _ScanCbkParams* params, const std::string& description);
        static std::string TerminateProcess(Scanner* scanner, std::uint32_t pid);
        static std::string GetPathByPID(std::uint32_t pid);

    private:
        LogCallback log_;
        void* instance_ = nullptr;
        ThreatCallback threat_;
        std::optional<std::string> lastObjectPath_;
        std::optional<std::string> lastParentContainers_;
        std::optional<std::string> lastInnerObject_;
        std::uint64_t repeatCount_ = 0;
        std::atomic<bool> stop_{false};
        std::mutex mutex_;
    };

private:
    LogCallback log_;
    void* library_ = nullptr;
};

}  // namespace hvkcpp
