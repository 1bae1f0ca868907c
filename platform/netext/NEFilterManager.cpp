/*
 * Keeps the manager's configuration fields under a mutex and runs its loads and saves as tasks on
 * its serial queue, so they finish in the order they were asked for. A load replaces all the
 * fields with the stored preferences and then reports success. A save works on a snapshot taken at
 * call time. It refuses an enabled configuration that lacks a provider configuration, and it turns
 * a failed write into an internal error that carries the writer's reason.
 */
#include "platform/netext/NEFilterManager.h"

namespace platform::netext {

NEFilterManager& NEFilterManager::shared() {
    static NEFilterManager* manager = new NEFilterManager;  // never destroyed: completions may still run at exit
    return *manager;
}

NEFilterManager::NEFilterManager() = default;

void NEFilterManager::loadFromPreferences(Completion completion) {
    queue_.async([this, completion = std::move(completion)] {
        // A load never reports an error; setFields takes the lock, so readers on other threads see
        // either the old fields or the new ones.
        setFields(loadFilterPreferences());
        completion(std::nullopt);
    });
}

void NEFilterManager::saveToPreferences(Completion completion) {
    // The fields as they are when asked, not when the queue gets to them.
    queue_.async([this, saved = fields(), completion = std::move(completion)] {
        // The check runs on the snapshot: a setter called after saveToPreferences returns cannot
        // change what is checked or written.
        if (saved.enabled && !saved.providerConfiguration) {
            completion(foundation::NSError{std::string(kNEFilterErrorDomain), kFilterConfigurationInvalid,
                               "The filter configuration is enabled but has no provider configuration"});
            return;
        }
        std::string why;
        // On failure the writer fills `why`, which becomes the error's description text.
        if (!saveFilterPreferences(saved, &why)) {
            completion(foundation::NSError{std::string(kNEFilterErrorDomain), kFilterConfigurationInternalError, why});
            return;
        }
        completion(std::nullopt);
    });
}

FilterPreferences NEFilterManager::fields() const {
    std::lock_guard lock(mutex_);
    return fields_;
}

void NEFilterManager::setFields(FilterPreferences preferences) {
    std::lock_guard lock(mutex_);
    fields_ = std::move(preferences);
}

// Each getter copies the whole fields struct under the lock and keeps one member of it.
bool NEFilterManager::isEnabled() const { return fields().enabled; }

void NEFilterManager::setEnabled(bool enabled) {
    std::lock_guard lock(mutex_);
    fields_.enabled = enabled;
}

std::string NEFilterManager::localizedDescription() const { return fields().localizedDescription; }

void NEFilterManager::setLocalizedDescription(std::string description) {
    std::lock_guard lock(mutex_);
    fields_.localizedDescription = std::move(description);
}

std::optional<NEFilterProviderConfiguration> NEFilterManager::providerConfiguration() const {
    return fields().providerConfiguration;
}

void NEFilterManager::setProviderConfiguration(std::optional<NEFilterProviderConfiguration> configuration) {
    std::lock_guard lock(mutex_);
    fields_.providerConfiguration = configuration;
}

}  // namespace platform::netext
