// Fuzzes libkestrane's initialise and execute with arbitrary texts, over its mock (the fuzzer runs outside
// any Applications folder). Input: the options text up to the first line feed, then the command list. Each
// run waits until its list has run, behind it a list of its own whose state event names the run.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "kestrane/Sources/kestrane/Kestrane.h"

namespace {

std::mutex mutex;
std::condition_variable changed;
std::string lastEvent;

extern "C" void onEvent(void* context, const char* event) {
    if (context != &mutex || !event) std::abort();  // the context comes back unchanged, the text is there
    std::lock_guard lock(mutex);
    lastEvent = event;
    changed.notify_all();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kestrane::initialize(&mutex, onEvent, R"({"currentTimestamp":0})");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    static std::uint64_t run = 0;
    std::string_view input(reinterpret_cast<const char*>(bytes), size);
    size_t newline = input.find('\n');
    std::string options(input.substr(0, newline));
    std::string commands(newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1));
    // The libraries take NUL-terminated texts: a NUL inside ends the text there, as it would for a host.
    kestrane::initialize(&mutex, onEvent, options.c_str());
    kestrane::executeCommands(commands.c_str());
    const std::string mark = "sentinel-" + std::to_string(++run);
    kestrane::executeCommands(("[{\"commandName\":\"setBlockedCategories\",\"payload\":{\"categories\":[\"" + mark + "\"]}}]").c_str());
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, std::chrono::seconds(10), [&] { return lastEvent.find(mark) != std::string::npos; }))
        std::abort();  // a list that never finished
    return 0;
}
