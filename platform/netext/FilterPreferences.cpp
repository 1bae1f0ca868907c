/*
 * Stores the filter configuration as text values in one domain file. Loading turns the flag texts
 * back into booleans; saving writes the whole set of values anew, so any key not written is gone.
 * Both take the same process-wide mutex around their file access.
 */
#include "platform/netext/FilterPreferences.h"

#include <mutex>

#include "platform/defaults/DomainFile.h"
#include "platform/installation/InstallationSettings.h"

namespace platform::netext {

namespace {

constexpr const char* kDomain = "vx.networkextension.filter";

// Values are texts in the domain file; a flag is "true" or "false".
const char* flagText(bool flag) { return flag ? "true" : "false"; }
// A missing key, or any text but exactly "true" (such as "TRUE"), reads as false.
bool flagIn(const defaults::Values& values, const char* key) {
    auto it = values.find(key);
    return it != values.end() && it->second == "true";
}

defaults::DomainFile domainFile() {
    return defaults::DomainFile(installation::underSystemRoot("/Library/Preferences"), kDomain);
}

// One process's loads and saves in turn; the file's atomic replace keeps other processes whole.
std::mutex fileMutex;

}  // namespace

std::string filterPreferencesPath() { return domainFile().path(); }

FilterPreferences loadFilterPreferences() {
    std::lock_guard lock(fileMutex);
    defaults::Values values = domainFile().load();
    FilterPreferences preferences;
    preferences.enabled = flagIn(values, "enabled");
    if (auto it = values.find("localizedDescription"); it != values.end()) preferences.localizedDescription = it->second;
    // The provider configuration exists when either flag key is present. Save writes both keys
    // together, so a configuration with both flags false comes back as it was saved.
    if (values.contains("filterSockets") || values.contains("filterPackets")) {
        preferences.providerConfiguration =
            NEFilterProviderConfiguration{flagIn(values, "filterSockets"), flagIn(values, "filterPackets")};
    }
    return preferences;
}

bool saveFilterPreferences(const FilterPreferences& preferences, std::string* why) {
    defaults::Values values;
    values["enabled"] = flagText(preferences.enabled);
    values["localizedDescription"] = preferences.localizedDescription;
    if (preferences.providerConfiguration) {
        values["filterSockets"] = flagText(preferences.providerConfiguration->filterSockets);
        values["filterPackets"] = flagText(preferences.providerConfiguration->filterPackets);
    }
    // The values are built before locking; only the file access itself is serialized.
    std::lock_guard lock(fileMutex);
    auto file = domainFile();
    if (file.write(defaults::encodeValues(values))) return true;
    // The reason is filled in only on failure; on success it is left untouched.
    if (why) *why = "The filter configuration could not be saved to " + file.path() + " (the log says why)";
    return false;
}

}  // namespace platform::netext
