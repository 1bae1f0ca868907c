#include "platform/defaults/UserDefaults.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

#include "platform/defaults/DomainFile.h"
#include "platform/defaults/ObserverTable.h"
#include "platform/defaults/ProcessDomain.h"
#include "platform/dispatch/GlobalQueue.h"
#include "platform/installation/InstallationSettings.h"
#include "platform/log/Log.h"
#include "platform/text/Utf8.h"

namespace platform::defaults {

namespace {

// A failed write is tried again after 1 s, then after twice the wait before, up to this; each failure logs
// its line, so a disk that stays full costs about one line a minute.
constexpr std::chrono::seconds kLongestRetryWait{60};

}  // namespace

// Values are guarded by valuesMutex; the file by diskMutex, taken without valuesMutex held and taking it
// only shared, so readers never wait for the disk. Every change gets a generation number; the disk holds
// writtenGeneration, and one file write covers every change made before its snapshot. A write that fails
// (a full disk) is retried on the global queue until one lands; the retry holds the store weakly, so a
// store that goes away stops being retried.
struct UserDefaults::Store : std::enable_shared_from_this<UserDefaults::Store> {
    Store(std::string domain, std::string folder) : domain(std::move(domain)), file(std::move(folder), this->domain) {
        for (auto& [key, value] : file.load()) values.emplace(key, std::make_shared<const std::string>(std::move(value)));
    }

    // True when the values up to `generation` are on disk. A failure is logged (by the file) and retried
    // later, until a write lands.
    bool persist(std::uint64_t generation) {
        if (!file.writable()) return false;
        {
            std::lock_guard disk(diskMutex);
            if (writtenGeneration >= generation) return true;
            std::string contents;
            std::uint64_t snapshot;
            {
                std::shared_lock lock(valuesMutex);
                Values texts;
                for (const auto& [key, value] : values) texts.emplace(key, *value);
                contents = encodeValues(texts);
                snapshot = this->generation;
            }
            if (file.write(contents)) {
                writtenGeneration = snapshot;
                if (failedWrites > 0) {
                    log::nslog("The settings file " + file.path() + " holds the values of " + domain +
                               " again, after " + std::to_string(failedWrites) + " failed write" +
                               (failedWrites == 1 ? "" : "s"));
                    failedWrites = 0;
                }
                return true;
            }
            if (++failedWrites == 1) {
                log::nslog("The values of " + domain + " are kept in memory and written to " + file.path() +
                           " again until that succeeds");
            }
        }
        scheduleRetry();
        return false;
    }

    void scheduleRetry() {
        std::chrono::seconds wait;
        {
            std::lock_guard lock(retryMutex);
            if (retryPending) return;
            retryPending = true;
            wait = retryWait;
            retryWait = std::min(retryWait * 2, kLongestRetryWait);
        }
        dispatch::globalQueue(dispatch::QualityOfService::utility)
            .asyncAfter(wait, [weak = weak_from_this()] {
                if (auto store = weak.lock()) store->retry();
            });
    }

    void retry() {
        {
            std::lock_guard lock(retryMutex);
            retryPending = false;
        }
        std::uint64_t current;
        {
            std::shared_lock lock(valuesMutex);
            current = generation;
        }
        if (persist(current)) {
            std::lock_guard lock(retryMutex);
            retryWait = std::chrono::seconds(1);
        }
    }

    const std::string domain;
    mutable std::shared_mutex valuesMutex;
    // Each text is immutable and replaced whole by a write, so a reader may keep it.
    std::map<std::string, std::shared_ptr<const std::string>, std::less<>> values;
    std::uint64_t generation = 0;

    std::mutex diskMutex;
    DomainFile file;
    std::uint64_t writtenGeneration = 0;
    std::uint64_t failedWrites = 0;  // since the last write that landed; under diskMutex

    std::mutex retryMutex;
    bool retryPending = false;
    std::chrono::seconds retryWait{1};
};

UserDefaults& UserDefaults::standard() {
    static UserDefaults* defaults = new UserDefaults(processDomain(), installation::settings().settingsFolder);
    return *defaults;
}

UserDefaults::UserDefaults(std::string domain, std::string folder)
    : store_(std::make_shared<Store>(std::move(domain), std::move(folder))),
      observers_(std::make_shared<detail::ObserverTable>()) {}

UserDefaults::~UserDefaults() = default;

const std::string& UserDefaults::domain() const { return store_->domain; }

const std::string& UserDefaults::filePath() const { return store_->file.path(); }

std::optional<std::string> UserDefaults::string(std::string_view key) const {
    auto text = sharedString(key);
    if (!text) return std::nullopt;
    return *text;
}

std::shared_ptr<const std::string> UserDefaults::sharedString(std::string_view key) const {
    std::shared_lock lock(store_->valuesMutex);
    auto it = store_->values.find(key);
    if (it == store_->values.end()) return nullptr;
    return it->second;
}

std::map<std::string, std::string> UserDefaults::dictionaryRepresentation() const {
    std::shared_lock lock(store_->valuesMutex);
    std::map<std::string, std::string> out;
    for (const auto& [key, value] : store_->values) out.emplace(key, *value);
    return out;
}

void UserDefaults::set(std::string_view value, std::string_view key) {
    if (!text::isValidUtf8(key) || !text::isValidUtf8(value)) {
        log::nslog("Ignoring a write to the defaults of " + store_->domain + ": the key or its value is not UTF-8");
        return;
    }
    write(key, value);
}

void UserDefaults::removeObject(std::string_view key) { write(key, std::nullopt); }

void UserDefaults::write(std::string_view key, std::optional<std::string_view> value) {
    std::uint64_t generation;
    // Made before the lock: readers never wait for a long text's copy.
    auto text = value ? std::make_shared<const std::string>(*value) : nullptr;
    {
        std::unique_lock lock(store_->valuesMutex);
        if (value) {
            auto it = store_->values.find(key);
            if (it != store_->values.end())
                it->second = text;
            else
                store_->values.emplace(std::string(key), text);
        } else {
            auto it = store_->values.find(key);
            if (it == store_->values.end()) return;
            store_->values.erase(it);
        }
        generation = ++store_->generation;
    }
    // A failure is logged and retried until a write lands.
    store_->persist(generation);
    std::optional<std::string> newValue;
    if (value) newValue.emplace(*value);
    observers_->notify(std::string(key), newValue);
}

bool UserDefaults::synchronize() {
    if (!store_->file.writable()) return false;
    std::uint64_t generation;
    {
        std::shared_lock lock(store_->valuesMutex);
        generation = store_->generation;
    }
    return store_->persist(generation);
}

KeyValueObservation UserDefaults::observe(std::string key, ObservingOptions options, ObservationHandler handler) {
    if (!handler) {
        log::nslog("Ignoring an observation of the defaults key " + key + " without a handler");
        return {};
    }
    // Registered before the first read, so that no change can fall between the initial call and the others.
    auto observer = observers_->add(std::move(key), options, std::move(handler));
    KeyValueObservation token(observer, observers_);
    if (options.initial) observer->call(string(observer->key));
    return token;
}

}  // namespace platform::defaults
