// A working ScanCore engine: it checks the executables of the running processes (or single files) against
// the SHA-256 digests of its signature file and reports every object through the scan callback.
#include "outside/scan-engine/ScanCore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "outside/scan-engine/SignatureFile.h"

namespace outside::scan_engine {
namespace {

// The sizes and two field offsets of the shared structures are fixed at compile time, so a header
// change that moves them stops the build rather than shifting fields for callers.
static_assert(sizeof(_ScanCbkParams) == 120);
static_assert(sizeof(_ScanCoreInitParams) == 160);
static_assert(offsetof(_ScanCoreInitParams, szInstallationGuid) == 120);
static_assert(offsetof(_ScanCoreInitParams, szEngineOptions) == 144);

// A failed object is reported at most this often in a row, however the callback answers.
constexpr int kMaxReportsOfAFailedObject = 3;

// Identifies one version of a file, so that a changed signature file is read again and one executable
// shared by many processes is hashed once per scan.
struct FileIdentity {
    // Device and inode tell which file it is; size and the two timestamps tell whether its content
    // or metadata changed since.
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    long long modifiedNs = 0;
    long long changedNs = 0;

    // Seconds and nanoseconds are folded into one nanosecond count, e.g. 2 s and 5 ns give
    // 2000000005.
    static FileIdentity of(const struct stat& st) {
        return {st.st_dev, st.st_ino, st.st_size,
                static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec,
                static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec};
    }
    // Ties all five fields in declaration order, so == needs every field equal and < orders them
    // lexicographically, which lets FileIdentity key a std::map.
    auto key() const { return std::tie(device, inode, size, modifiedNs, changedNs); }
    bool operator==(const FileIdentity& o) const { return key() == o.key(); }
    bool operator<(const FileIdentity& o) const { return key() < o.key(); }
};

// Keeps the parsed table with the identity of the file it was read from, so a later scan can tell
// whether that file has changed.
struct Signatures {
    FileIdentity identity;
    SignatureTable table;
};

// State behind one handle; its statistics are reset at the start of every scan and describe only
// the latest scan.
struct Instance {
    ScanCoreScanCallback2 callback = nullptr;
    void* callbackContext = nullptr;
    ScanCorePasswordCallback passwordCallback = nullptr;
    void* passwordContext = nullptr;
    ScanCoreExtCallback extCallback = nullptr;
    void* extContext = nullptr;
    std::map<int32_t, int32_t> intOptions;
    std::map<int32_t, std::string> stringOptions;
    bool memoryScanReady = false;
    _ScanCoreStatistics statistics{};
};

// Process-wide state; every field is read and written only under the mutex.
struct Engine {
    std::mutex mutex;
    bool initialized = false;
    std::string signaturesFolder;
    std::string workFolder;
    std::string installationGuid;
    // Shared and const, so a running scan keeps the table it started with even while a reload
    // replaces this pointer.
    std::shared_ptr<const Signatures> signatures;
    // Every live handle; a handle is accepted only while it is in this set.
    std::set<Instance*> instances;
};

// A function-local static, built on first use, with initialization that C++ makes thread-safe.
Engine& engine() {
    static Engine e;
    return e;
}

std::string signatureFilePath(const std::string& folder) { return folder + "/" + std::string(kSignatureFileName); }

// Appends everything up to end of file, retrying reads that a signal interrupted; any other read
// error returns false with a partial out.
bool readWhole(int fd, std::string& out) {
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        out.append(buffer, static_cast<size_t>(n));
    }
}

// Reads the signature file; the status tells why there is none.
int32_t loadSignatures(const std::string& folder, std::shared_ptr<const Signatures>& out) {
    // Without waiting: a FIFO in the file's place is refused below rather than waited on for good.
    int fd = ::open(signatureFilePath(folder).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    // Covers a missing file as well as one that cannot be opened.
    if (fd < 0) return SCANCORE_E_SIGNATURES_UNREADABLE;
    struct stat st;
    std::string text;
    // Type and identity come from the opened descriptor, so they describe the file actually read,
    // not whatever is at the path later.
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && readWhole(fd, text);
    ::close(fd);
    if (!ok) return SCANCORE_E_SIGNATURES_UNREADABLE;
    // parseSignatures yields a variant; anything but a table counts as malformed.
    auto parsed = parseSignatures(text);
    if (!std::holds_alternative<SignatureTable>(parsed)) return SCANCORE_E_SIGNATURES_MALFORMED;
    auto fresh = std::make_shared<Signatures>();
    fresh->identity = FileIdentity::of(st);
    fresh->table = std::move(std::get<SignatureTable>(parsed));
    // out is replaced only on success, so on any failure the caller keeps the table it had.
    out = std::move(fresh);
    return SCANCORE_OK;
}

// The signatures for a scan that starts now: read again when an update has replaced the file since.
int32_t currentSignatures(std::shared_ptr<const Signatures>& out) {
    Engine& e = engine();
    std::lock_guard lock(e.mutex);
    if (!e.initialized) return SCANCORE_E_NOT_INITIALIZED;
    struct stat st;
    // A plain stat on the path each time a scan starts is enough to notice a replaced file before
    // rereading it.
    if (::stat(signatureFilePath(e.signaturesFolder).c_str(), &st) != 0) return SCANCORE_E_SIGNATURES_UNREADABLE;
    // A replaced file differs in inode, size or timestamps. When rereading fails, the old table
    // stays in place but the error is returned, and the next scan tries again.
    if (!e.signatures || !(FileIdentity::of(st) == e.signatures->identity)) {
        int32_t status = loadSignatures(e.signaturesFolder, e.signatures);
        if (status != SCANCORE_OK) return status;
    }
    // Copies the pointer under the lock so the scan holds its own reference.
    out = e.signatures;
    return SCANCORE_OK;
}

// Compares the handle's pointer value against the set without dereferencing it, so an unknown or
// destroyed handle yields null.
Instance* liveInstance(void* handle) {
    Engine& e = engine();
    std::lock_guard lock(e.mutex);
    auto* instance = static_cast<Instance*>(handle);
    return e.instances.count(instance) ? instance : nullptr;
}

// Hashes from the descriptor's current offset to end of file; the unique_ptr frees the context on
// every return.
std::optional<Digest> sha256(int fd) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
    // 1 << 18 gives a 262144-byte buffer, one per thread, so concurrent scans never share it.
    static thread_local std::vector<char> buffer(1 << 18);
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        if (EVP_DigestUpdate(context.get(), buffer.data(), static_cast<size_t>(n)) != 1) return std::nullopt;
    }
    Digest digest;
    unsigned int length = 0;
    // Also refuses a digest whose length differs from the Digest array's size.
    if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1 || length != digest.size()) return std::nullopt;
    return digest;
}

// One scan's run over its objects: hashes each file once, reports, and follows the callback's answers.
class ScanRun {
public:
    // Zeroes the counters here, so ScanCore_GetScanStatistics reports only the latest scan.
    ScanRun(Instance& instance, std::shared_ptr<const Signatures> signatures)
        : instance_(instance), signatures_(std::move(signatures)) {
        instance_.statistics = _ScanCoreStatistics{sizeof(_ScanCoreStatistics), 0, 0, 0, 0, 0};
    }

    // False once the callback asked to stop.
    bool scanProcess(uint32_t pid) {
        // The kernel's link to the executable that the process runs.
        std::string exe = "/proc/" + std::to_string(pid) + "/exe";
        char target[4096];
        ssize_t n = ::readlink(exe.c_str(), target, sizeof target);
        // A link that fills the whole buffer may be truncated, so it counts as unreadable. A skip
        // returns true, so one unreadable process never ends the scan.
        if (n <= 0 || n >= static_cast<ssize_t>(sizeof target)) return skipped();  // kernel thread, zombie, gone
        std::string path(target, static_cast<size_t>(n));
        // The link's target may be gone or replaced; the process's own mapping is what runs.
        int fd = ::open(exe.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return skipped();
        std::optional<Digest> digest = digestOf(fd);
        ::close(fd);
        if (!digest) return skipped();
        // Reported with "<System>" as parent and the process id, as text, as inner object.
        return report(SCANCORE_OBJECT_PROCESS, path, "<System>", std::to_string(pid), pid, *digest);
    }

    // Same path as a process but with the path itself, no parent, no inner object and pid 0.
    bool scanFile(const std::string& path) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return skipped();
        std::optional<Digest> digest = digestOf(fd);
        ::close(fd);
        if (!digest) return skipped();
        return report(SCANCORE_OBJECT_FILE, path, nullptr, std::nullopt, 0, *digest);
    }

#ifdef VX_SCANCORE_REPORT_PIDS
    // Test-only: reports a process by its identifier alone, whatever runs there, with the path that
    // /proc gives for it (empty when it gives none).
    bool reportProcessIdentifier(uint32_t pid, const SignatureEntry& entry) {
        // Unlike scanProcess, nothing is hashed: the given entry decides the result even when
        // /proc gives no path.
        std::string exe = "/proc/" + std::to_string(pid) + "/exe";
        char target[4096];
        ssize_t n = ::readlink(exe.c_str(), target, sizeof target);
        bool read = n > 0 && n < static_cast<ssize_t>(sizeof target);
        std::string path = read ? std::string(target, static_cast<size_t>(n)) : "";
        return report(SCANCORE_OBJECT_PROCESS, path, "<System>", std::to_string(pid), pid, &entry);
    }
#endif

private:
    // Counted and then treated as done, so an unreadable object never stops a scan.
    bool skipped() {
        ++instance_.statistics.objectsSkipped;
        return true;
    }

    // Only regular files are hashed. The cache lives as long as this ScanRun, so an executable
    // shared by many processes is hashed once per scan; a failed hash is not cached and is tried
    // again for the next process.
    std::optional<Digest> digestOf(int fd) {
        struct stat st;
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
        FileIdentity identity = FileIdentity::of(st);
        if (auto it = digests_.find(identity); it != digests_.end()) return it->second;
        std::optional<Digest> digest = sha256(fd);
        if (digest) digests_.emplace(identity, *digest);
        return digest;
    }

    bool report(int32_t objectType, const std::string& path, const char* parent,
                const std::optional<std::string>& inner, uint32_t pid, const Digest& digest) {
        const SignatureEntry* entry = nullptr;
        // A digest absent from the table leaves entry null, which is reported as clean.
        if (auto it = signatures_->table.find(digest); it != signatures_->table.end()) entry = &it->second;
        return report(objectType, path, parent, inner, pid, entry);
    }

    // Every object counts as scanned, and as clean when it has no entry or a clean one; any other
    // status, failure included, counts as reported. Without a callback the scan simply goes on.
    bool report(int32_t objectType, const std::string& path, const char* parent,
                const std::optional<std::string>& inner, uint32_t pid, const SignatureEntry* entry) {
        ++instance_.statistics.objectsScanned;
        if (!entry || entry->scanStatus == SCANCORE_STATUS_CLEAN)
            ++instance_.statistics.objectsClean;
        else
            ++instance_.statistics.objectsReported;
        if (!instance_.callback) return true;

        // The strings point into path, inner and the entry, all of which outlive the callback
        // calls below.
        _ScanCbkParams params{};
        params.nStructSize = sizeof(_ScanCbkParams);
        params.nObjectType = objectType;
        params.szObjectPath = path.c_str();
        params.szParentContainers = parent;
        params.szInnerObject = inner ? inner->c_str() : nullptr;
        params.nScanStatus = entry ? entry->scanStatus : SCANCORE_STATUS_CLEAN;
        params.nThreatType = entry ? entry->threatType : SCANCORE_THREAT_NONE;
        params.uPid = pid;
        // An empty threat name is passed as null rather than as an empty string.
        params.szThreatName = entry && !entry->threatName.empty() ? entry->threatName.c_str() : nullptr;
        params.szObjectFinalPath = path.c_str();

        // The answer is reset to continue before each call, so a callback that leaves it untouched
        // continues. A failed object answered with continue is reported again: reports 1 and 2
        // retry, report 3 ends the loop. Any other answer except stop ends after one report.
        for (int reports = 1;; ++reports) {
            int32_t answer = SCANCORE_ANSWER_CONTINUE;
            instance_.callback(&params, &answer, instance_.callbackContext);
            if (answer == SCANCORE_ANSWER_STOP) return false;
            bool retry = params.nScanStatus == SCANCORE_STATUS_FAILED && answer == SCANCORE_ANSWER_CONTINUE &&
                         reports < kMaxReportsOfAFailedObject;
            if (!retry) return true;
        }
    }

    Instance& instance_;
    std::shared_ptr<const Signatures> signatures_;
    std::map<FileIdentity, Digest> digests_;
};

// Collects the numeric entries of /proc in ascending order, so processes are scanned by increasing
// id; listed reports whether /proc could be opened at all.
std::vector<uint32_t> runningProcesses(bool& listed) {
    std::vector<uint32_t> pids;
    DIR* proc = ::opendir("/proc");
    listed = proc != nullptr;
    if (!proc) return pids;
    while (dirent* d = ::readdir(proc)) {
        const char* name = d->d_name;
        // Names that do not begin with 1 to 9 are skipped, which drops ".", "..", "self" and
        // anything with a leading zero.
        if (*name < '1' || *name > '9') continue;
        char* end = nullptr;
        unsigned long pid = std::strtoul(name, &end, 10);
        // The whole name must be digits, and the value must fit in 32 bits.
        if (*end == '\0' && pid <= UINT32_MAX) pids.push_back(static_cast<uint32_t>(pid));
    }
    ::closedir(proc);
    std::sort(pids.begin(), pids.end());
    return pids;
}

#ifdef VX_SCANCORE_REPORT_PIDS
// Test-only: "reported-pids.txt" in the signatures folder, one "<pid> <status> <threat type> [threat name]"
// a line; lines that do not read so are ignored.
std::vector<std::pair<uint32_t, SignatureEntry>> reportedProcessIdentifiers(const std::string& folder) {
    // A missing or unreadable file gives an empty list.
    std::vector<std::pair<uint32_t, SignatureEntry>> out;
    int fd = ::open((folder + "/reported-pids.txt").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    std::string text;
    bool read = readWhole(fd, text);
    ::close(fd);
    if (!read) return out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        unsigned long pid = 0;
        int status = 0, threatType = 0, consumed = 0;
        // %n is not counted in sscanf's return value, so 3 means all three numbers were read;
        // consumed then points past the whitespace after the third one. E.g. "42 1 7 Bad one"
        // gives pid 42, status 1, threat type 7 and name "Bad one".
        if (std::sscanf(line.c_str(), "%lu %d %d %n", &pid, &status, &threatType, &consumed) < 3 ||
            pid > UINT32_MAX)
            continue;
        SignatureEntry entry{status, threatType, line.substr(static_cast<size_t>(consumed))};
        out.emplace_back(static_cast<uint32_t>(pid), std::move(entry));
    }
    return out;
}
#endif

[[maybe_unused]] bool isZero(const uint8_t* bytes, size_t size) {
    return std::all_of(bytes, bytes + size, [](uint8_t b) { return b == 0; });
}

// Accepts exactly 36 characters, with dashes at positions 8, 13, 18 and 23 and hex digits in
// either case everywhere else.
[[maybe_unused]] bool isGuid(const char* text) {
    if (!text || std::strlen(text) != 36) return false;
    for (int i = 0; i < 36; ++i) {
        char c = text[i];
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (dash ? c != '-' : !hex) return false;
    }
    return true;
}

}  // namespace
}  // namespace outside::scan_engine

using namespace outside::scan_engine;

extern "C" {

// Checks everything and loads the signatures before taking the lock, and commits state only when
// all checks pass. A second call replaces the folders and signatures; existing instances remain
// valid.
int32_t ScanCore_InitializeEx(const char* signaturesFolder, const char* workFolder, int32_t /*flags*/,
                              const _ScanCoreInitParams* params) {
#ifdef VX_SCANCORE_INITIALIZE_STATUS
    // A deliberately failing build for tests.
    (void)signaturesFolder;
    (void)workFolder;
    (void)params;
    return VX_SCANCORE_INITIALIZE_STATUS;
#else
    // Empty strings are refused as well as null pointers.
    if (!signaturesFolder || !*signaturesFolder || !workFolder || !*workFolder || !params)
        return SCANCORE_E_INVALID_ARGUMENT;
    // The caller must set nStructSize to this build's structure size, give a GUID-shaped
    // installation id and zero all reserved bytes.
    if (params->nStructSize != sizeof(_ScanCoreInitParams) || !isGuid(params->szInstallationGuid) ||
        !isZero(params->reserved1, sizeof params->reserved1) || !isZero(params->reserved2, sizeof params->reserved2) ||
        !isZero(params->reserved3, sizeof params->reserved3))
        return SCANCORE_E_INVALID_ARGUMENT;

    std::error_code error;
    // Errors are captured, not thrown; is_directory reports false on error.
    if (!std::filesystem::is_directory(signaturesFolder, error)) return SCANCORE_E_NO_SIGNATURES_FOLDER;
    // The creation error is ignored on purpose: the check that follows judges whether the folder
    // is usable, including one that already existed.
    std::filesystem::create_directories(workFolder, error);
    if (!std::filesystem::is_directory(workFolder, error)) return SCANCORE_E_WORK_FOLDER;

    std::shared_ptr<const Signatures> signatures;
    // Loaded outside the lock; a failure here leaves any earlier engine state as it was.
    if (int32_t status = loadSignatures(signaturesFolder, signatures); status != SCANCORE_OK) return status;

    Engine& e = engine();
    std::lock_guard lock(e.mutex);
    e.signaturesFolder = signaturesFolder;
    e.workFolder = workFolder;
    e.installationGuid = params->szInstallationGuid;
    e.signatures = std::move(signatures);
    e.initialized = true;
    return SCANCORE_OK;
#endif
}

// Instances can be created only after a successful initialization; each one is registered so that
// later calls can check its handle.
int32_t ScanCore_CreateInstance(void** instance) {
    if (!instance) return SCANCORE_E_INVALID_ARGUMENT;
    Engine& e = engine();
    std::lock_guard lock(e.mutex);
    if (!e.initialized) return SCANCORE_E_NOT_INITIALIZED;
    auto* created = new Instance;
    e.instances.insert(created);
    *instance = created;
    return SCANCORE_OK;
}

// Stored only; ScanCore_GetOption reads back what is set here.
int32_t ScanCore_SetIntOption(void* handle, int32_t option, int32_t value) {
    Instance* instance = liveInstance(handle);
    if (!instance) return SCANCORE_E_INVALID_ARGUMENT;
    instance->intOptions[option] = value;
    return SCANCORE_OK;
}

int32_t ScanCore_SetStringOption(void* handle, int32_t option, const char* value) {
    Instance* instance = liveInstance(handle);
    if (!instance || !value) return SCANCORE_E_INVALID_ARGUMENT;
    instance->stringOptions[option] = value;
    return SCANCORE_OK;
}

// A null callback is allowed: scans still count objects but report none of them.
int32_t ScanCore_SetScanCallback2(void* handle, ScanCoreScanCallback2 callback, void* context) {
    Instance* instance = liveInstance(handle);
    if (!instance) return SCANCORE_E_INVALID_ARGUMENT;
    instance->callback = callback;
    instance->callbackContext = context;
    return SCANCORE_OK;
}

// The same status is written to scanStatus and returned; a stop answered by the callback becomes
// SCANCORE_E_SCAN_STOPPED.
int32_t ScanCore_ScanPath(void* handle, const char* path, int32_t* scanStatus) {
    Instance* instance = liveInstance(handle);
    if (!instance || !path || !scanStatus) return SCANCORE_E_INVALID_ARGUMENT;
    std::shared_ptr<const Signatures> signatures;
    int32_t status = currentSignatures(signatures);
    if (status == SCANCORE_OK) {
        ScanRun run(*instance, signatures);
        if (!run.scanFile(path)) status = SCANCORE_E_SCAN_STOPPED;
    }
    *scanStatus = status;
    return status;
}

// "<System>" as object path scans every running process; any other path is scanned as a single
// file. Object type, flags and display name are ignored.
int32_t ScanCore_ScanObject(void* handle, int32_t /*objectType*/, const char* objectPath, int32_t /*flags*/,
                            int32_t* scanStatus, int32_t* scanStatusFlags, intptr_t* result, int32_t /*reserved*/,
                            const char* /*displayName*/) {
    Instance* instance = liveInstance(handle);
    if (!instance || !objectPath || !scanStatus) return SCANCORE_E_INVALID_ARGUMENT;
    // The optional outputs are cleared first, so they hold 0 whatever the outcome.
    if (scanStatusFlags) *scanStatusFlags = 0;
    if (result) *result = 0;
    std::shared_ptr<const Signatures> signatures;
    int32_t status = currentSignatures(signatures);
    if (status == SCANCORE_OK) {
        ScanRun run(*instance, signatures);
        if (std::strcmp(objectPath, "<System>") == 0) {
            bool listed = false;
#ifdef VX_SCANCORE_REPORT_PIDS
            // The folder is copied under the lock, because engine state may change while the list
            // is read.
            std::string folder;
            {
                std::lock_guard lock(engine().mutex);
                folder = engine().signaturesFolder;
            }
            // A stop from the callback here returns at once, before any real process is scanned.
            for (const auto& [pid, entry] : reportedProcessIdentifiers(folder)) {
                if (!run.reportProcessIdentifier(pid, entry)) {
                    *scanStatus = SCANCORE_E_SCAN_STOPPED;
                    return SCANCORE_E_SCAN_STOPPED;
                }
            }
#endif
            for (uint32_t pid : runningProcesses(listed)) {
                if (!run.scanProcess(pid)) {
                    status = SCANCORE_E_SCAN_STOPPED;
                    break;
                }
            }
            // When /proc could not be opened the process list is empty, and this status overrides
            // success.
            if (!listed) status = SCANCORE_E_NO_PROCESS_LIST;
        } else if (!run.scanFile(objectPath)) {
            status = SCANCORE_E_SCAN_STOPPED;
        }
    }
    *scanStatus = status;
    return status;
}

// The handle is still checked, so an invalid handle gets the argument error rather than the
// not-supported one.
int32_t ScanCore_ScanObjectByHandle(void* handle, intptr_t, const char*, int32_t* scanStatus) {
    if (!liveInstance(handle)) return SCANCORE_E_INVALID_ARGUMENT;
    if (scanStatus) *scanStatus = SCANCORE_E_NOT_SUPPORTED;
    return SCANCORE_E_NOT_SUPPORTED;
}

int32_t ScanCore_ScanMemoryEx(void* handle, const void*, size_t, const char*, int32_t* scanStatus) {
    if (!liveInstance(handle)) return SCANCORE_E_INVALID_ARGUMENT;
    if (scanStatus) *scanStatus = SCANCORE_E_NOT_SUPPORTED;
    return SCANCORE_E_NOT_SUPPORTED;
}

// Only sets a flag; ScanCore_ScanMemoryEx still answers not supported.
int32_t ScanCore_InitializeMemoryScan(void* handle) {
    Instance* instance = liveInstance(handle);
    if (!instance) return SCANCORE_E_INVALID_ARGUMENT;
    instance->memoryScanReady = true;
    return SCANCORE_OK;
}

int32_t ScanCore_UninitializeMemoryScan(void* handle) {
    Instance* instance = liveInstance(handle);
    if (!instance) return SCANCORE_E_INVALID_ARGUMENT;
    instance->memoryScanReady = false;
    return SCANCORE_OK;
}

int32_t ScanCore_SetPasswordCallback(void* handle, ScanCorePasswordCallback callback, void* context) {
    Instance* instance = liveInstance(handle);
    if (!instance) return SCANCORE_E_INVALID_ARGUMENT;
    instance->passwordCallback = callback;
    instance->passwordContext = context;
    return SCANCORE_OK;
}

int32_t ScanCore_SetExtCallback(void* handle, ScanCoreExtCallback callback, void* context) {
    Instance* instance = liveInstance(handle);
    if (!instance) return SCANCORE_E_INVALID_ARGUMENT;
    instance->extCallback = callback;
    instance->extContext = context;
    return SCANCORE_OK;
}

// An option that was never set reads as 0.
int32_t ScanCore_GetOption(void* handle, int32_t option, int32_t* value) {
    Instance* instance = liveInstance(handle);
    if (!instance || !value) return SCANCORE_E_INVALID_ARGUMENT;
    auto it = instance->intOptions.find(option);
    *value = it == instance->intOptions.end() ? 0 : it->second;
    return SCANCORE_OK;
}

// The caller must set nStructSize to this build's size before asking.
int32_t ScanCore_GetScanStatistics(void* handle, _ScanCoreStatistics* statistics) {
    Instance* instance = liveInstance(handle);
    if (!instance || !statistics || statistics->nStructSize != sizeof(_ScanCoreStatistics))
        return SCANCORE_E_INVALID_ARGUMENT;
    *statistics = instance->statistics;
    return SCANCORE_OK;
}

// Erasing from the set decides validity, so a second destroy of the same handle is refused instead
// of deleting again.
int32_t ScanCore_DestroyInstance(void* handle) {
    Engine& e = engine();
    std::lock_guard lock(e.mutex);
    auto* instance = static_cast<Instance*>(handle);
    if (!e.instances.erase(instance)) return SCANCORE_E_INVALID_ARGUMENT;
    delete instance;
    return SCANCORE_OK;
}

// A deliberately incomplete build for tests leaves out the last entry point that the daemon resolves.
#ifndef VX_SCANCORE_OMIT_UNINITIALIZE
int32_t ScanCore_Uninitialize(void) {
    Engine& e = engine();
    std::lock_guard lock(e.mutex);
    // Shutting down an engine that never started has nothing to undo.
    if (!e.initialized) return SCANCORE_OK;
    // Refused while any instance is alive; they must all be destroyed first.
    if (!e.instances.empty()) return SCANCORE_E_INSTANCES_ALIVE;
    // Afterwards instance creation and scans return not initialized until ScanCore_InitializeEx
    // succeeds again.
    e.initialized = false;
    e.signatures.reset();
    return SCANCORE_OK;
}
#endif

}  // extern "C"
