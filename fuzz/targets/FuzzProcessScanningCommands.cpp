// libFuzzer target for the process scan's command list (see FuzzCommandList.h).
#include "draskel/Sources/draskel-api/DraskelStub.h"
#include "fuzz/targets/FuzzCommandList.h"

namespace {

// Records the name of each protocol method in the order the stub calls it. The initialise options
// and callback are dropped, so a run yields only the order of the calls.
struct Recorder : draskel_api::DraskelApiProtocol {
    std::vector<std::string> calls;
    void initialize(const draskel_api::InitOptions&, draskel_api::EventCallback) override { calls.push_back("initialize"); }
    void activateNativeService() override { calls.push_back("activateNativeService"); }
    void startScanning() override { calls.push_back("startScanning"); }
    void stopScanning() override { calls.push_back("stopScanning"); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    // The input is viewed as text without copying, and the first argument names this target.
    vx::fuzz::fuzzCommandList<draskel_api::CommandListCoding, draskel_api::DraskelStub, Recorder>(
        "fuzz_processScanningCommands", std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
