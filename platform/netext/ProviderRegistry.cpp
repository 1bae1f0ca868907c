#include "platform/netext/ProviderRegistry.h"

#include <map>
#include <mutex>

#include "platform/log/Log.h"

namespace platform::netext {

namespace {

struct Registry {
    std::mutex mutex;
    std::map<std::string, ProviderFactory, std::less<>> factories;
};

Registry& registry() {
    // Never destroyed: the provider host may still look up while the process exits.
    static Registry* r = new Registry;
    return *r;
}

}  // namespace

bool registerProviderClass(std::string name, ProviderFactory factory) {
    if (name.empty() || !factory) {
        log::nslog("netext: a provider class needs a name and a factory; \"" + name + "\" is not registered");
        return false;
    }
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (!r.factories.emplace(name, std::move(factory)).second) {
        log::nslog("netext: the provider class \"" + name + "\" is registered already; the first one stays");
        return false;
    }
    return true;
}

std::shared_ptr<NEFilterDataProvider> makeProvider(std::string_view name) {
    ProviderFactory factory;
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        auto it = r.factories.find(name);
        if (it == r.factories.end()) return nullptr;
        factory = it->second;
    }
    // Outside the lock: a provider's constructor may register further classes.
    return factory();
}

}  // namespace platform::netext
