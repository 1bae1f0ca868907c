// libFuzzer target for the content filter's command list (see FuzzCommandList.h).
#include "fuzz/targets/FuzzCommandList.h"
#include "kestrane/Sources/kestrane-api/KestraneStub.h"

namespace {

// Each override records its own method name, which fuzzCommandList compares with
// Coding::Names::text of each decoded command, so these strings must match the protocol's command
// names.
struct Recorder : kestrane_api::KestraneApiProtocol {
    std::vector<std::string> calls;
    void initialize(const kestrane_api::InitOptions&, kestrane_api::EventCallback) override { calls.push_back("initialize"); }
    void activateNativeService() override { calls.push_back("activateNativeService"); }
    void setBlockedCategories(const std::vector<std::string>&) override { calls.push_back("setBlockedCategories"); }
    void startFiltering() override { calls.push_back("startFiltering"); }
    void stopFiltering() override { calls.push_back("stopFiltering"); }
    void updateTo(const std::string&) override { calls.push_back("updateTo"); }
    void setWhitelistedDomains(const std::vector<std::string>&) override { calls.push_back("setWhitelistedDomains"); }
};

}  // namespace

// The input is viewed as text without copying, so it may hold any bytes, NUL included. The target
// name is what a broken check reports before it aborts.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    vx::fuzz::fuzzCommandList<kestrane_api::CommandListCoding, kestrane_api::KestraneStub, Recorder>(
        "fuzz_contentFilterCommands", std::string_view(reinterpret_cast<const char*>(data), size));
    // The function returns 0 on every path, because failures end the process inside check().
    return 0;
}
