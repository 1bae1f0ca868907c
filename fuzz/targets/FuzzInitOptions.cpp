// libFuzzer target for the options of an initialise call, read by both services' stubs as a client's text.
// Options that read reach the API object once, and write back to a text that reads as the same options; a
// text that does not read reaches it never.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "draskel/Sources/draskel-api/DraskelStub.h"
#include "fuzz/targets/FuzzCheck.h"
#include "kestrane/Sources/kestrane-api/KestraneStub.h"

namespace {

constexpr std::string_view kTarget = "fuzz_initOptions";

// Stands in for the content-filter API behind its stub: it keeps the options of the last
// initialise call and counts those calls, and every other command does nothing.
struct ContentFilterApi : kestrane_api::KestraneApiProtocol {
    std::optional<kestrane_api::InitOptions> received;
    // Should end at 1 if the text decoded and at 0 if it did not; throughStub checks this.
    int calls = 0;
    void initialize(const kestrane_api::InitOptions& options, kestrane_api::EventCallback) override {
        received = options;
        ++calls;
    }
    void activateNativeService() override {}
    void setBlockedCategories(const std::vector<std::string>&) override {}
    void startFiltering() override {}
    void stopFiltering() override {}
    void updateTo(const std::string&) override {}
    void setWhitelistedDomains(const std::vector<std::string>&) override {}
};

// The same recorder for the process-scanning protocol, so that one template can check both stubs.
struct ProcessScanningApi : draskel_api::DraskelApiProtocol {
    std::optional<kestrane_api::InitOptions> received;
    int calls = 0;
    void initialize(const kestrane_api::InitOptions& options, kestrane_api::EventCallback) override {
        received = options;
        ++calls;
    }
    void activateNativeService() override {}
    void startScanning() override {}
    void stopScanning() override {}
};

// Gives the raw text to a fresh stub and its own API, then checks that initialise reached the API
// exactly once with the decoded options, or never when decoding failed.
template <class Stub, class Api>
void throughStub(const std::string& text, const platform::foundation::Outcome<kestrane_api::InitOptions>& expected) {
    auto api = std::make_shared<Api>();
    // The event callback is empty because only what reaches the API is checked.
    Stub(api).initialize(text, [](const std::string&) {});
    vx::fuzz::check(api->calls == (expected ? 1 : 0), kTarget, "the stub's initialise call does not follow the reading");
    if (expected) vx::fuzz::check(api->received == *expected, kTarget, "the stub passed other options");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    // This reading is the reference that both stubs must agree with.
    auto options = platform::json::decodeAs<kestrane_api::InitOptions>(text);
    if (options) {
        (void)options->description();
        // Encodes the options, writes them as JSON text and decodes that again; the result must
        // equal the first reading.
        auto again = platform::json::decodeAs<kestrane_api::InitOptions>(platform::json::write(options->encode()));
        vx::fuzz::check(again.ok() && *again == *options, kTarget, "written options read as other options");
    } else {
        vx::fuzz::check(!options.error().empty(), kTarget, "options were refused without a reason");
    }
    // The outcome is passed whether or not decoding succeeded, so a refused text is also checked
    // to reach neither API.
    throughStub<kestrane_api::KestraneStub, ContentFilterApi>(text, options);
    throughStub<draskel_api::DraskelStub, ProcessScanningApi>(text, options);
    return 0;
}
