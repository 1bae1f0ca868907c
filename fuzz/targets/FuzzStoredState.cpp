// libFuzzer target for what both services read back from their stored settings: the settings file of a
// defaults domain (a JSON object of texts), the state record that each service keeps under "StateKey",
// read through the store's own reader, and the extension's stored whitelist. Whatever was stored, a state
// comes back (the all-false one when nothing readable is stored), and it writes back to a text that reads as
// the same state.
#include <cstdint>
#include <string>
#include <string_view>

#include "draskel/Sources/draskel-api/Events.h"
#include "fuzz/targets/FuzzCheck.h"
#include "kestrane/Sources/kestrane-api/Events.h"
#include "kestrane/Sources/util/StoredState.h"
#include "platform/defaults/DomainFile.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/json/Json.h"
#include "platform/text/Utf8.h"

namespace {

constexpr std::string_view kTarget = "fuzz_storedState";

// Values in memory only: the empty folder names no file.
platform::defaults::UserDefaults& store() {
    static auto* defaults = new platform::defaults::UserDefaults("fuzz", "");
    return *defaults;
}

template <class State>
void readBack(bool logStoredText) {
    State state = kestrane::util::readStoredState<State>(store(), logStoredText);
    auto again = platform::json::decodeAs<State>(kestrane::util::toJson(state));
    vx::fuzz::check(again.ok() && *again == state, kTarget, "a state read back writes as another state");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);

    // The file of the domain; a stored state is the text under "StateKey", else the input itself.
    std::string stored = text;
    auto values = platform::defaults::decodeValues(text);
    if (values) {
        auto again = platform::defaults::decodeValues(platform::defaults::encodeValues(*values));
        vx::fuzz::check(again && *again == *values, kTarget, "a settings file written back reads otherwise");
        if (auto it = values->find(std::string(kestrane::util::kStateKey)); it != values->end()) stored = it->second;
    } else {
        vx::fuzz::check(!values.error().empty(), kTarget, "a settings file was refused without a reason");
    }

    // The defaults take UTF-8 only, as the file's JSON holds.
    if (platform::text::isValidUtf8(stored))
        store().set(stored, kestrane::util::kStateKey);
    else
        store().removeObject(kestrane::util::kStateKey);
    readBack<kestrane_api::EventOnStateChange>(false);
    readBack<draskel_api::EventOnStateChange>(true);

    // The whitelist: a JSON list of texts, else none.
    if (auto value = platform::json::parse(stored)) {
        if (auto domains = platform::json::asTextList(*value)) (void)kestrane::util::toJson(*domains);
    }
    return 0;
}
