/*
 * Loads the scan library, initializes and closes its engines, and through Scanner runs one memory
 * scan over the running processes. Init must load the library first, because it resolves the entry
 * points every later call goes through. Close, or a failed resolve, clears them again, so a
 * Scanner made without them logs and holds no instance. During a scan the engine calls
 * OnObjectScanComplete2, which reports findings through the threat callback, terminates processes
 * for some statuses, and answers the engine, switching to the stop answer once stop_ is set.
 */
#include "draskel/Sources/hvkcpp/ql-include/QL_Scan_Controller.h"

#include <dlfcn.h>
#include <unistd.h>

#include "draskel/Sources/hvkcpp/ql-include/ProcessTermination.h"
#include "platform/installation/InstallationSettings.h"
#include "platform/process/Executable.h"

namespace hvkcpp {

namespace {

// True when both are absent or both hold the same text: nullopt with null gives true, while "a"
// with null, or nullopt with "a", gives false.
bool sameText(const std::optional<std::string>& remembered, const char* text) {
    return remembered ? text != nullptr && *remembered == text : text == nullptr;
}

std::optional<std::string> copyOf(const char* text) {
    return text ? std::optional<std::string>(text) : std::nullopt;
}

}  // namespace

QL_Scan_Controller::QL_Scan_Controller(LogCallback log) : log_(log) {}

bool QL_Scan_Controller::LoadLibrary(const char* libraryPath) {
    // dlopen(NULL) would hand back the daemon itself.
    if (!libraryPath || !*libraryPath) {
        logLine(log_, "Unable to load the scan library: ; error code: no library path given");
        return false;
    }
    void* handle = ::dlopen(libraryPath, RTLD_LAZY | RTLD_LOCAL);
    if (!handle) {
        const char* error = ::dlerror();
        logLine(log_, std::string("Unable to load the scan library: ") + libraryPath + "; error code: " +
                          (error ? error : ""));
        return false;
    }
    // A second load replaces the first instead of leaking its handle.
    if (library_) ::dlclose(library_);
    // The handle is stored before resolving, so that the failure path below can close it and clear
    // whatever was half resolved.
    library_ = handle;
    if (ResolveScanCoreEntryPoints(library_)) return true;

    logLine(log_, "Failed to load at least a function from scan.dll");
    ::dlclose(library_);
    library_ = nullptr;
    ClearScanCoreEntryPoints();
    return false;
}

std::int32_t QL_Scan_Controller::Init(const char* signaturesFolder, const char* libraryPath) {
    if (!signaturesFolder || !*signaturesFolder) {
        logLine(log_, "Error initializing scanning engines: no signatures folder given");
        return kInvalidArgument;
    }
    if (!LoadLibrary(libraryPath)) return kLibraryUnavailable;

    const auto& settings = platform::installation::settings();
    ScanCoreInitRecord record;
    record.szInstallationGuid = settings.scanEngineGuid.c_str();
    record.szEngineOptions = "all=enable";

    logLine(log_, record.szEngineOptions);
    logLine(log_, signaturesFolder);
    std::int32_t status =
        pfnScanCore_InitializeEx(signaturesFolder, settings.scanEngineWorkFolder.c_str(), 0, &record);
    if (status != 0) logLine(log_, "Error initializing scanning engines. Error status is " + std::to_string(status));
    return status;
}

bool QL_Scan_Controller::Close() {
    if (!library_) return false;
    // A missing uninitialize entry counts as a failure. On any failure the library and its entry
    // points stay loaded and Close returns false.
    std::int32_t status = pfnScanCore_Uninitialize ? pfnScanCore_Uninitialize() : kLibraryUnavailable;
    if (status != 0) {
        logLine(log_, "Error closing scanning engines. Error status is " + std::to_string(status));
        return false;
    }
    ::dlclose(library_);
    library_ = nullptr;
    ClearScanCoreEntryPoints();
    return true;
}

QL_Scan_Controller::Scanner::Scanner(LogCallback log, ThreatCallback threat) : log_(log), threat_(threat) {
    // Made without a loaded library the slots are empty; calling through them would crash the daemon.
    if (!pfnScanCore_CreateInstance) {
        logLine(log_, "Error creating scan instance: the scan library is not loaded");
        return;
    }
    void* instance = nullptr;
    std::int32_t status = pfnScanCore_CreateInstance(&instance);
    if (status != 0) {
        logLine(log_, "Error creating scan instance. Error status is " + std::to_string(status));
        return;
    }
    // Stored only after creation succeeded, so instance_ stays null on failure, and ScanMemory and
    // the destructor then treat the scanner as empty.
    instance_ = instance;
    // The scanner passes itself as the callback's context, so it has to stay at this address until
    // the destructor has destroyed the instance.
    pfnScanCore_SetScanCallback2(instance_, &Scanner::OnObjectScanComplete2, this);
    for (auto [option, value] : {std::pair{4081, 1}, {106, 1}, {5002, 1}, {4078, 1}, {26, 0}, {27, 0}, {25, 0},
                                 {87, 0}, {110, 1}})
        pfnScanCore_SetIntOption(instance_, option, value);
}

QL_Scan_Controller::Scanner::~Scanner() {
    // Set before taking the lock, so a scan running on another thread has its callbacks give the
    // stop answer and ends sooner, after which the lock is free to take.
    stop_.store(true);
    bool destroyed = false;
    std::int32_t status = 0;
    {
        std::lock_guard lock(mutex_);
        lastObjectPath_.reset();
        lastParentContainers_.reset();
        lastInnerObject_.reset();
        if (instance_) {
            status = pfnScanCore_DestroyInstance ? pfnScanCore_DestroyInstance(instance_) : -1;
            instance_ = nullptr;
            destroyed = true;
        }
    }
    if (!destroyed) return;  // never had an instance: its creation failure is logged already
    if (status == 0)
        logLine(log_, "ScanCore uninit: success");
    else
        logLine(log_, "ScanCore uninit: error, status =  " + std::to_string(status));
}

bool QL_Scan_Controller::Scanner::ScanMemory() {
    if (stop_.load()) return false;
    std::int32_t status = 0;
    {
        std::lock_guard lock(mutex_);
        if (!instance_) {
            logLine(log_, "Scan memory requested with null scan instance");
            return false;
        }
        if (!pfnScanCore_ScanObject) {
            logLine(log_, "Scan memory requested but the scan library is not loaded");
            return false;
        }
        std::int32_t statusFlags = 0;
        std::intptr_t result = 0;
        // Repeat tracking starts fresh for each scan and is cleared again after it, so no object
        // from one scan matches the first object of the next.
        lastObjectPath_.reset();
        lastParentContainers_.reset();
        lastInnerObject_.reset();
        // Options 80 and 76 are switched on only for the duration of this scan, and switched back
        // to 0 afterwards in reverse order.
        pfnScanCore_SetIntOption(instance_, 80, 1);
        pfnScanCore_SetIntOption(instance_, 76, 1);
        pfnScanCore_ScanObject(instance_, 0, "<System>", 0, &status, &statusFlags, &result, 0, "<System>");
        pfnScanCore_SetIntOption(instance_, 76, 0);
        pfnScanCore_SetIntOption(instance_, 80, 0);
        lastObjectPath_.reset();
        lastParentContainers_.reset();
        lastInnerObject_.reset();
        // Still under the lock: a destructor waiting on another thread may free the scanner once it is released.
        if (status != 0) logLine(log_, "ScanCore memscan: error, status = " + std::to_string(status));
    }
    return status == 0;
}

void QL_Scan_Controller::Scanner::OnObjectScanComplete2(const _ScanCbkParams* params, std::int32_t* answer,
                                                        void* context) {
    auto* scanner = static_cast<Scanner*>(context);
    if (!params || !scanner) {
        if (answer) *answer = 1;
        return;
    }
    // Counts how many callbacks in a row name the same object path, container and inner object.
    // For an object X, the first call stores X with count 0, the second gives 1, and the third
    // gives 2.
    if (sameText(scanner->lastObjectPath_, params->szObjectPath) &&
        sameText(scanner->lastParentContainers_, params->szParentContainers) &&
        sameText(scanner->lastInnerObject_, params->szInnerObject)) {
        ++scanner->repeatCount_;
    } else {
        scanner->repeatCount_ = 0;
        scanner->lastObjectPath_ = copyOf(params->szObjectPath);
        scanner->lastParentContainers_ = copyOf(params->szParentContainers);
        scanner->lastInnerObject_ = copyOf(params->szInnerObject);
    }

    logLine(scanner->log_, "Scan: " + ConvertScanCbkParamsToString(params));

    // 1 is the answer for every status not handled below; the stop check at the end overrides
    // whatever was chosen.
    std::int32_t result = 1;
    switch (params->nScanStatus) {
        case 2:
        case 5:
        case 6:
        case 9:
        case 11:
            scanner->ReportObject(params, "");
            break;
        case 3:
        case 4:
        case 7: {
            // Only a process that was actually signalled and whose path is known gets reported. A
            // refused pid, a failed signal or an unknown path leaves only the log lines.
            std::string path = TerminateProcess(scanner, params->uPid);
            if (!path.empty()) {
                logLine(scanner->log_, "Process killed: " + path);
                scanner->ReportObject(params, path);
            }
            break;
        }
        // Following the trace above, the second callback for an object answers 5 and reports
        // nothing, while the first, third and later ones report it.
        case 0:
            // The engine asks again about an object it failed on; one report of it is enough.
            if (scanner->repeatCount_ == 1)
                result = 5;
            else
                scanner->ReportObject(params, "");
            break;
        default:
            break;
    }
    // Once stop_ is set every answer becomes 2, whatever status the object had, even when its
    // process was already terminated above.
    if (answer) *answer = scanner->stop_.load() ? 2 : result;
}

void QL_Scan_Controller::Scanner::ReportObject(const _ScanCbkParams* params, const std::string& description) {
    if (!params) return;
    logLine(log_, std::string("Threat found! ") + "path=" + (params->szObjectPath ? params->szObjectPath : "") +
                      ";objtype=" + std::to_string(params->nObjectType) +
                      ";objflag=" + std::to_string(params->uObjectFlags) +
                      ";status=" + ScanStatusText(params->nScanStatus) +
                      ";statusflags=" + std::to_string(params->nScanStatusFlags) + ";");
    // The reason is the threat type's text, plus " name " and the threat name when the engine gave
    // a non-empty one; a name "X" gives "<type text> name X".
    std::string reason = ThreatTypeText(params->nThreatType);
    if (params->szThreatName && *params->szThreatName) reason += std::string(" name ") + params->szThreatName;
    if (threat_) threat_(description.c_str(), reason.c_str());
}

std::string QL_Scan_Controller::Scanner::TerminateProcess(Scanner* scanner, std::uint32_t pid) {
    LogCallback log = scanner ? scanner->log_ : nullptr;
    // Identifiers that do not name one other process: 0 and 1 would signal a whole group or init.
    if (pid <= 1 || pid > static_cast<std::uint32_t>(largestProcessIdentifier()) ||
        pid == static_cast<std::uint32_t>(::getpid())) {
        logLine(log, "ProcessScanner: will not terminate pid " + std::to_string(pid));
        return {};
    }
    // Opened first, so that the path read next and the signal sent after it both concern the
    // process this handle holds.
    ProcessHandle process(static_cast<pid_t>(pid));
    std::string path = GetPathByPID(pid);
    // Goes through the replaceable sender slot rather than calling sendTermination directly, so
    // tests see each termination. Any nonzero result counts as failure.
    int rc = terminationSender.load()(process);
    if (rc != 0) {
        logLine(log, "ProcessScanner: can not terminate pid " + std::to_string(pid) + "; Error code: " +
                         std::to_string(rc));
        return {};
    }
    logLine(log, "ProcessScanner: Terminated pid " + std::to_string(pid));
    // May be empty when the executable's path could not be found; the caller then reports nothing,
    // although the process was signalled.
    return path;
}

std::string QL_Scan_Controller::Scanner::GetPathByPID(std::uint32_t pid) {
    // A program removed after it started is reported under the path it ran from.
    auto executable = platform::process::executableOf(static_cast<pid_t>(pid));
    return executable ? executable->path : std::string();
}

}  // namespace hvkcpp
