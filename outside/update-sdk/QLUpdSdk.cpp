// A working update library: fetches the scan engine's signature file with libcurl into a staging file and
// installs it with one rename, so that a scan sees either the old file or the new one, never a part.
#include "outside/update-sdk/QLUpdSdk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <openssl/evp.h>

#include "outside/scan-engine/SignatureFile.h"
#include "platform/installation/InstallationSettings.h"
#include "platform/posix/RegularFile.h"

namespace outside::update_sdk {
namespace {

using scan_engine::kSignatureFileName;

// Far above any real signature file; keeps a broken server from filling the disk.
constexpr curl_off_t kMaxDownloadBytes = 256LL << 20;
constexpr std::string_view kStagedSuffix = ".staged";
constexpr std::string_view kPreviousSuffix = ".previous";

#ifdef VX_QLUPDSDK_SCRIPTED_PROGRESS
// A test build whose update fetches nothing and reports a 20 MiB download arriving in four steps.
constexpr bool kScriptedProgress = true;
#else
constexpr bool kScriptedProgress = false;
#endif

#ifdef VX_QLUPDSDK_STALLS
// A test build whose update receives nothing until it is stopped: a server that never sends.
constexpr bool kStalls = true;
#else
constexpr bool kStalls = false;
#endif

struct Updater {
    std::string serverUrl;
    std::string localFolder;
    std::string cacheFolder;
    std::string sourceFolder;
    bool saveInstall = false;
    bool sendVersionId = false;
    QLUpdSdkCallback callback = nullptr;
    void* callbackContext = nullptr;
    std::atomic<bool> stop{false};
};

std::mutex updatersMutex;
std::set<Updater*>& updaters() {
    static std::set<Updater*> live;
    return live;
}

Updater* liveUpdater(void* handle) {
    std::lock_guard lock(updatersMutex);
    auto* updater = static_cast<Updater*>(handle);
    return updaters().count(updater) ? updater : nullptr;
}

#ifdef VX_QLUPDSDK_RECORD_OPTIONS
// Test builds remember every option they were given, in order, for QLUpdSdkTestRecordedOptions.
std::vector<int32_t>& recordedOptions() {
    static std::vector<int32_t> options;
    return options;
}
#endif

void emit(Updater& u, int32_t event, void* data = nullptr) {
    if (u.callback) u.callback(event, data, u.callbackContext);
}

std::string signatureFile(const std::string& folder) { return folder + "/" + std::string(kSignatureFileName); }

// A FIFO or anything else that is no regular file in the signature file's place reads as no file, rather
// than holding the update (and the scan queue behind it) for good.
std::optional<std::string> readFile(const std::string& path) { return platform::posix::readRegularFile(path).bytes; }

std::string sha256Hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) return {};
    scan_engine::Digest d{};
    for (unsigned i = 0; i < length && i < d.size(); ++i) d[i] = digest[i];
    return scan_engine::digestHex(d);
}

bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

void syncFolder(const std::string& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// One transfer's state, seen by libcurl's callbacks.
struct Transfer {
    Updater& updater;
    CURL* curl;
    std::string body;
    uint64_t received = 0;
    bool sizeReported = false;
    bool stopped = false;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    size_t bytes = size * count;
    if (!t.sizeReported) {
        t.sizeReported = true;
        curl_off_t length = -1;
        long code = 0;
        curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &code);
        if (curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0 &&
            (code == 200 || code == 0)) {
            uint64_t total = static_cast<uint64_t>(length);
            emit(t.updater, QLUPD_EVENT_TOTAL_SIZE, &total);
        }
    }
    if (t.body.size() + bytes > static_cast<size_t>(kMaxDownloadBytes)) return CURL_WRITEFUNC_ERROR;
    t.body.append(data, bytes);
    t.received += bytes;
    emit(t.updater, QLUPD_EVENT_PROGRESS, &t.received);
    // A stop asked for by the callback itself, or from another thread, ends the transfer here.
    if (t.updater.stop.load()) {
        t.stopped = true;
        return CURL_WRITEFUNC_ERROR;
    }
    return bytes;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(user)->updater.stop.load() ? 1 : 0;
}

// The library has no load-time hook of its own; libcurl's global init is thread-safe since 7.84.
void curlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Downloads the server's file. Returns the status; on success `body` holds the file, or `notModified` is set.
int32_t download(Updater& u, const std::string& installedDigest, std::string& body, bool& notModified) {
    curlOnce();
    CURL* curl = curl_easy_init();
    if (!curl) return QLUPD_E_TRANSFER;
    Transfer t{u, curl, {}, 0, false, false};
    curl_slist* headers = nullptr;
    if (u.sendVersionId && !installedDigest.empty())
        headers = curl_slist_append(headers, ("If-None-Match: \"" + installedDigest + "\"").c_str());

    curl_easy_setopt(curl, CURLOPT_URL, u.serverUrl.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https,file");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    const std::string& caFile = platform::installation::settings().caFile;
    if (!caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, kMaxDownloadBytes);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);

    CURLcode result = curl_easy_perform(curl);
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    const char* scheme = nullptr;
    curl_easy_getinfo(curl, CURLINFO_SCHEME, &scheme);
    bool isFile = scheme && std::string_view(scheme) == "FILE";
    curl_easy_cleanup(curl);
    curl_slist_free_all(headers);

    if (result == CURLE_ABORTED_BY_CALLBACK || t.stopped) return QLUPD_E_STOPPED;
    if (result != CURLE_OK) return QLUPD_E_TRANSFER;
    if (!isFile && code == 304) {
        notModified = true;
        return QLUPD_OK;
    }
    if (!isFile && code != 200) return QLUPD_E_SERVER_STATUS;
    body = std::move(t.body);
    return QLUPD_OK;
}

// Writes the bytes to a fresh file in the folder and renames it to `name`, so `name` is whole or absent.
bool writeAtomically(const std::string& folder, const std::string& name, const std::string& bytes) {
    std::string temporary = folder + "/." + name + ".XXXXXX";
    int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::fchmod(fd, 0644) == 0 && writeAll(fd, bytes.data(), bytes.size()) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (ok && ::rename(temporary.c_str(), (folder + "/" + name).c_str()) == 0) {
        syncFolder(folder);
        return true;
    }
    ::unlink(temporary.c_str());
    return false;
}

}  // namespace
}  // namespace outside::update_sdk

using namespace outside::update_sdk;

extern "C" {

void* QLUpdSdkCreate(void) {
    auto* updater = new Updater;
    std::lock_guard lock(updatersMutex);
    updaters().insert(updater);
    return updater;
}

int32_t QLUpdSdkDestroy(void* handle) {
    std::lock_guard lock(updatersMutex);
    auto* updater = static_cast<Updater*>(handle);
    if (!updaters().erase(updater)) return QLUPD_E_INVALID_ARGUMENT;
    delete updater;
    return QLUPD_OK;
}

int32_t QLUpdSdkSetOption(void* handle, int32_t option, void* value) {
    Updater* u = liveUpdater(handle);
    if (!u) return QLUPD_E_INVALID_ARGUMENT;
#ifdef VX_QLUPDSDK_RECORD_OPTIONS
    recordedOptions().push_back(option);
#endif
#ifdef VX_QLUPDSDK_FAILING_OPTION
    if (option == VX_QLUPDSDK_FAILING_OPTION) return QLUPD_E_UNKNOWN_OPTION;
#endif
    auto text = [&](std::string& field) {
        if (!value) return QLUPD_E_INVALID_ARGUMENT;
        field = static_cast<const char*>(value);
        return QLUPD_OK;
    };
    auto flag = [&](bool& field) {
        if (!value) return QLUPD_E_INVALID_ARGUMENT;
        field = *static_cast<const int32_t*>(value) != 0;
        return QLUPD_OK;
    };
    switch (option) {
        case QLUPD_OPT_SERVER_URL: return text(u->serverUrl);
        case QLUPD_OPT_LOCAL_FOLDER: return text(u->localFolder);
        case QLUPD_OPT_CACHE_FOLDER: return text(u->cacheFolder);
        case QLUPD_OPT_SOURCE_FOLDER: return text(u->sourceFolder);
        case QLUPD_OPT_SAVE_INSTALL: return flag(u->saveInstall);
        case QLUPD_OPT_USER_VERSION_ID: return flag(u->sendVersionId);
        case QLUPD_OPT_CALLBACK:
            u->callback = reinterpret_cast<QLUpdSdkCallback>(value);
            return QLUPD_OK;
        case QLUPD_OPT_CALLBACK_CONTEXT:
            u->callbackContext = value;
            return QLUPD_OK;
        default: return QLUPD_E_UNKNOWN_OPTION;
    }
}

int32_t QLUpdSdkPerformUpdate(void* handle) {
    Updater* u = liveUpdater(handle);
    if (!u) return QLUPD_E_INVALID_ARGUMENT;
    if (kScriptedProgress) {
        emit(*u, QLUPD_EVENT_STARTED);
        uint64_t total = 20ull << 20;
        emit(*u, QLUPD_EVENT_TOTAL_SIZE, &total);
        for (uint64_t mib : {1ull, 3ull, 5ull, 9ull}) {
            uint64_t received = mib << 20;
            emit(*u, QLUPD_EVENT_PROGRESS, &received);
        }
        return QLUPD_OK;
    }
    if (u->serverUrl.empty() || u->cacheFolder.empty()) return QLUPD_E_NOT_CONFIGURED;
    // A stop that came before this call ends it at once, so that no stop falls between a caller's last
    // look and the transfer; whatever this call ends with, it has used up the stops asked for so far.
    struct ClearStop {
        Updater& u;
        ~ClearStop() { u.stop = false; }
    } clearStop{*u};
    if (u->stop.load()) return QLUPD_E_STOPPED;
    emit(*u, QLUPD_EVENT_STARTED);
    if (kStalls) {
        u->stop.wait(false);
        return QLUPD_E_STOPPED;
    }

    const std::string& compareFolder = u->sourceFolder.empty() ? u->localFolder : u->sourceFolder;
    std::optional<std::string> installed;
    if (!compareFolder.empty()) installed = readFile(signatureFile(compareFolder));
    std::string installedDigest = installed ? sha256Hex(*installed) : std::string();

    std::string body;
    bool notModified = false;
    if (int32_t status = download(*u, installedDigest, body, notModified); status != QLUPD_OK) return status;
    std::string staged = std::string(kSignatureFileName) + std::string(kStagedSuffix);
    if (notModified || (installed && *installed == body)) {
        // A stale staged file must not be installed over the current one.
        ::unlink((u->cacheFolder + "/" + staged).c_str());
        emit(*u, QLUPD_EVENT_NO_UPDATE);
        return QLUPD_OK;
    }
    if (!std::holds_alternative<outside::scan_engine::SignatureTable>(outside::scan_engine::parseSignatures(body)))
        return QLUPD_E_BAD_SIGNATURES;
    if (!writeAtomically(u->cacheFolder, staged, body)) return QLUPD_E_STAGING;
    emit(*u, QLUPD_EVENT_DOWNLOADED);
    return QLUPD_OK;
}

int32_t QLUpdSdkPerformInstall(void* handle) {
    Updater* u = liveUpdater(handle);
    if (!u) return QLUPD_E_INVALID_ARGUMENT;
    if (u->localFolder.empty() || u->cacheFolder.empty()) return QLUPD_E_NOT_CONFIGURED;
    std::string staged = u->cacheFolder + "/" + std::string(kSignatureFileName) + std::string(kStagedSuffix);
    std::string target = signatureFile(u->localFolder);
    struct stat st;
    if (::stat(staged.c_str(), &st) != 0) return QLUPD_OK;  // nothing downloaded: nothing to install

    if (u->saveInstall) {
        std::string previous = target + std::string(kPreviousSuffix);
        ::unlink(previous.c_str());
        if (::link(target.c_str(), previous.c_str()) != 0 && errno != ENOENT) return QLUPD_E_INSTALL;
    }
    if (::rename(staged.c_str(), target.c_str()) != 0) {
        if (errno != EXDEV) return QLUPD_E_INSTALL;
        // Staged on another file system: copy beside the target first, so that the last step stays a rename.
        std::optional<std::string> bytes = readFile(staged);
        if (!bytes || !writeAtomically(u->localFolder, std::string(kSignatureFileName), *bytes))
            return QLUPD_E_INSTALL;
        ::unlink(staged.c_str());
    }
    syncFolder(u->localFolder);
    emit(*u, QLUPD_EVENT_INSTALLED);
    return QLUPD_OK;
}

#ifndef VX_QLUPDSDK_OMIT_STOP
int32_t QLUpdSdkStop(void* handle) {
    Updater* u = liveUpdater(handle);
    if (!u) return QLUPD_E_INVALID_ARGUMENT;
    u->stop = true;
    u->stop.notify_all();
    return QLUPD_OK;
}
#endif

#ifdef VX_QLUPDSDK_RECORD_OPTIONS
// Test builds only: copies up to `capacity` recorded option numbers and returns how many were recorded.
QLUPDSDK_API size_t QLUpdSdkTestRecordedOptions(int32_t* out, size_t capacity) {
    const auto& options = recordedOptions();
    for (size_t i = 0; i < options.size() && i < capacity; ++i) out[i] = options[i];
    return options.size();
}
#endif

}  // extern "C"
