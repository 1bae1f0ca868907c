// libFuzzer target for a bundle's Info.plist, as a damaged or hostile bundle may carry it: the bytes become
// the Info.plist of a bundle on disk, which is read as the services and the launcher read theirs, and every
// key that the system looks up is looked up. A property list of texts, integers, flags, arrays and
// dictionaries must also come back the same from its XML.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>

#include "fuzz/targets/FuzzCheck.h"
#include "platform/bundle/Bundle.h"
#include "platform/netext/NEProvider.h"

namespace {

using platform::bundle::Bundle;
using platform::bundle::PropertyList;
constexpr std::string_view kTarget = "fuzz_infoPlist";

// A folder in memory where there is one, removed when the process ends.
class TemporaryBundle {
public:
    TemporaryBundle() {
        std::string pattern = std::filesystem::exists("/dev/shm") ? "/dev/shm/vx-fuzz-XXXXXX" : "/tmp/vx-fuzz-XXXXXX";
        if (!::mkdtemp(pattern.data())) vx::fuzz::violated(kTarget, "no temporary folder");
        root_ = pattern;
        std::filesystem::create_directories(path() + "/Contents");
    }
    ~TemporaryBundle() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    std::string path() const { return root_ + "/Fuzz.app"; }

private:
    std::string root_;
};

std::string bundleFolder() {
    static const TemporaryBundle bundle;
    return bundle.path();
}

// Values that the XML writer keeps: no reals, dates or data, no text holding a NUL, no key twice in a
// dictionary.
bool writable(const PropertyList& p) {
    if (const auto* t = p.text()) return t->find('\0') == std::string::npos;
    if (p.integer() || p.flag()) return true;
    if (const auto* a = p.array()) {
        for (const auto& item : *a)
            if (!writable(item)) return false;
        return true;
    }
    if (const auto* d = p.dictionary()) {
        std::set<std::string> keys;
        for (const auto& [key, value] : *d)
            if (key.find('\0') != std::string::npos || !keys.insert(key).second || !writable(value)) return false;
        return true;
    }
    return false;
}

void lookUpWhatTheSystemReads(const Bundle& bundle) {
    for (const char* key : {"PMIExtensionMachServiceName", "PMDaemonMachServiceName", "PMIExtensionAppId",
                            "CFBundleIdentifier", "CFBundleName"})
        (void)bundle.textForInfoDictionaryKey(key);
    (void)bundle.executablePath();
    (void)bundle.pathForResource("icon.icns");
    (void)platform::netext::filterDataProviderClassName(bundle);
    if (const PropertyList* launcher = bundle.objectForInfoDictionaryKey("PMIWrenlow")) {
        (void)(*launcher)["UIPath"];
        if (const PropertyList* prerequisites = (*launcher)["Prerequisites"])
            if (const PropertyList* uninstall = (*prerequisites)["Uninstall"])
                if (const auto* entries = uninstall->dictionary())
                    for (const auto& [name, entry] : *entries)
                        for (const char* key : {"UninstallerApplicationID", "ButtonText", "LabelText"}) (void)entry[key];
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::optional<PropertyList> parsed = PropertyList::parse(bytes);
    if (parsed && writable(*parsed)) {
        auto again = PropertyList::parse(parsed->toXml());
        vx::fuzz::check(again && *again == *parsed, kTarget, "a property list does not come back from its XML");
    }

    const std::string folder = bundleFolder();
    std::ofstream(folder + "/Contents/Info.plist", std::ios::binary | std::ios::trunc).write(bytes.data(), bytes.size());
    std::optional<Bundle> bundle = Bundle::at(folder);
    vx::fuzz::check(bundle.has_value(), kTarget, "the bundle's folder was not found");
    vx::fuzz::check(bundle->infoDictionary().has_value() == (parsed && parsed->dictionary()), kTarget,
                    "the bundle's dictionary is not the file's");
    vx::fuzz::check(bundle->infoDictionary() || !bundle->infoDictionaryProblem().empty(), kTarget,
                    "a bundle without a dictionary gives no reason");
    lookUpWhatTheSystemReads(*bundle);
    return 0;
}
