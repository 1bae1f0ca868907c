// Stands in for NEFilterManager: the application's side of the content filter's configuration, which the
// system keeps (here FilterPreferences.h, one file under the system root that the extension's provider
// host reads).
//
// Threading: the manager's fields may be read and set from any thread (a short lock). loadFromPreferences
// and saveToPreferences return at once; their completion runs later, never inside the call, on the
// manager's own serial queue "NEFilterManager.preferences" (the queue the framework chooses on macOS).
// Loads and saves of one manager run in the order they were asked for.
//
// A macOS build maps shared() to NEFilterManager.sharedManager and the members one to one.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "platform/dispatch/SerialQueue.h"
#include "platform/netext/FilterPreferences.h"
#include "platform/foundation/NSError.h"

namespace platform::netext {

inline constexpr std::string_view kNEFilterErrorDomain = "NEFilterErrorDomain";
// NEFilterManagerError codes that this layer reports.
inline constexpr std::int64_t kFilterConfigurationInvalid = 1;
inline constexpr std::int64_t kFilterConfigurationInternalError = 6;

class NEFilterManager {
public:
    // Runs on the manager's queue; no error means success.
    using Completion = std::function<void(std::optional<foundation::NSError>)>;

    static NEFilterManager& shared();

    NEFilterManager();
    virtual ~NEFilterManager() = default;
    NEFilterManager(const NEFilterManager&) = delete;
    NEFilterManager& operator=(const NEFilterManager&) = delete;

    // Replaces the fields with the saved configuration (nothing saved: disabled, no description, no
    // provider configuration).
    virtual void loadFromPreferences(Completion completion);
    // Saves the fields as the machine's configuration. A manager that is enabled without a provider
    // configuration is refused (NEFilterErrorDomain, configuration invalid) and nothing is saved.
    virtual void saveToPreferences(Completion completion);

    bool isEnabled() const;
    void setEnabled(bool enabled);
    std::string localizedDescription() const;
    void setLocalizedDescription(std::string description);
    std::optional<NEFilterProviderConfiguration> providerConfiguration() const;
    void setProviderConfiguration(std::optional<NEFilterProviderConfiguration> configuration);

protected:
    const dispatch::SerialQueue& queue() const { return queue_; }
    FilterPreferences fields() const;
    void setFields(FilterPreferences preferences);

private:
    const dispatch::SerialQueue queue_{"NEFilterManager.preferences"};
    mutable std::mutex mutex_;
    FilterPreferences fields_;
};

}  // namespace platform::netext
