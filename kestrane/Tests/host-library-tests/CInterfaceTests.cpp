// The C interface of both host libraries, through dlopen of the built shared libraries, as a host loads
// them. The test binary lies outside any Applications folder and has no Info.plist: libkestrane answers
// with its mock, and libdraskel with its XPC back end that has no service to reach, so every command but
// the activation gives the all-false state at once.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/task/ChildProcess.h"
#include "platform/testing/FreshLibrary.h"
#include "platform/testing/TemporaryFolder.h"
#include "platform/testing/Trace.h"

namespace {

using namespace std::chrono_literals;
using Callback = void (*)(void*, const char*);
using Initialize = void (*)(void*, Callback, const char*);
using Execute = void (*)(const char*);
using CCall = void (*)(void*, Callback, const char*);

struct LibraryCase {
    std::string name;
    std::string path;
    std::string initializeSymbol;
    std::string executeSymbol;
    std::string notInitializedLine;
    // A list whose one command answers with a state event at once; `stateMark` tells that event apart.
    std::string stateCommand;
    std::string stateMark;
    // The same command in a list built by the callback itself.
    std::string secondCommand;
    std::string secondMark;
};

void PrintTo(const LibraryCase& library, std::ostream* out) { *out << library.name; }

const std::vector<LibraryCase> kLibraries{
    {"kestrane", VX_LIBKESTRANE, "vx_content_filtering_initialize", "vx_content_filtering_execute_commands",
     "Kestrane not initialized", R"([{"commandName":"startFiltering","payload":{}}])", "\"isFiltering\":true",
     R"([{"commandName":"stopFiltering","payload":{}}])", "\"isFiltering\":false"},
    {"draskel", VX_LIBDRASKEL, "vx_process_scanning_initialize", "vx_process_scanning_execute_commands",
     "Draskel not initialized", R"([{"commandName":"startScanning","payload":{}}])", "\"isScanning\":false",
     R"([{"commandName":"stopScanning","payload":{}}])", "\"isScanning\":false"},
};

const char* const kOptions = R"({"currentTimestamp":1700000000})";

// Records "<context> <event>" for each callback; the context is a Trace* or null. Each case gets new
// traces (kept for good: a library may still call back after its case).
platform::testing::Trace* nullContextTrace = new platform::testing::Trace;
// The two contexts of ListsQueuedBeforeASecondInitialiseKeepTheirBackEnd and the gate its first callback waits at.
platform::testing::Trace* firstContext = nullptr;
platform::testing::Trace* secondContext = nullptr;
std::mutex gateMutex;
std::condition_variable gateChanged;
bool gateOpen = false;
std::atomic<bool> insideInitialize{false};
std::atomic<int> callbacksDuringInitialize{0};

extern "C" void recordEvent(void* context, const char* event) {
    if (insideInitialize) ++callbacksDuringInitialize;
    auto* trace = context ? static_cast<platform::testing::Trace*>(context) : nullContextTrace;
    trace->add(event ? event : "(null)");
}

// Everything written to standard output (file descriptor 1) while it lives.
class StandardOutputCapture {
public:
    StandardOutputCapture() {
        ::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, STDOUT_FILENO);
        ::close(fd);
    }
    ~StandardOutputCapture() { restore(); }
    std::string text() {
        restore();
        return platform::testing::readFile(file_);
    }

private:
    void restore() {
        if (saved_ < 0) return;
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        saved_ = -1;
    }
    platform::testing::TemporaryFolder folder_{"vx-stdout"};
    std::string file_ = folder_ / "stdout";
    int saved_ = -1;
};

size_t entriesIn(const char* folder) {
    size_t n = 0;
    if (DIR* d = ::opendir(folder)) {
        while (::readdir(d)) ++n;
        ::closedir(d);
    }
    return n;
}

class CInterface : public ::testing::TestWithParam<LibraryCase> {
protected:
    // Each case loads a library of its own, as a host process starts with one: what a library keeps for the
    // life of the process (its initialise, its back end) must not come from an earlier case.
    void SetUp() override {
        std::string why;
        handle_ = platform::testing::openFreshLibrary(GetParam().path, &why);
        ASSERT_NE(handle_, nullptr) << why;
        initialize_ = reinterpret_cast<Initialize>(::dlsym(handle_, GetParam().initializeSymbol.c_str()));
        execute_ = reinterpret_cast<Execute>(::dlsym(handle_, GetParam().executeSymbol.c_str()));
        cCall_ = reinterpret_cast<CCall>(::dlsym(handle_, "c_call"));
        ASSERT_TRUE(initialize_ && execute_ && cCall_);
        nullContextTrace = new platform::testing::Trace;
        firstContext = new platform::testing::Trace;
        secondContext = new platform::testing::Trace;
        std::lock_guard lock(gateMutex);
        gateOpen = false;
    }
    // The library stays loaded: its threads may still run when the test ends.

    void initialize(void* context, Callback callback, const char* options) {
        insideInitialize = true;
        initialize_(context, callback, options);
        insideInitialize = false;
    }
    static bool hasEvent(const platform::testing::Trace& trace, const std::string& mark, long times = 1) {
        return trace.waitUntilCount([&](const std::string& e) { return e.find(mark) != std::string::npos; }, times);
    }

    void* handle_ = nullptr;
    Initialize initialize_ = nullptr;
    Execute execute_ = nullptr;
    CCall cCall_ = nullptr;
};

INSTANTIATE_TEST_SUITE_P(BothLibraries, CInterface, ::testing::ValuesIn(kLibraries),
                         [](const auto& info) { return info.param.name; });

TEST_P(CInterface, ExportsOnlyItsThreeFunctionsAndItsVersionNode) {
    auto nm = platform::task::run("/usr/bin/nm", {"-D", "--defined-only", GetParam().path},
                                  platform::task::Output::standardOutput);
    ASSERT_EQ(nm.status, 0) << nm.output;
    std::set<std::string> symbols;
    for (size_t start = 0; start < nm.output.size();) {
        size_t end = nm.output.find('\n', start);
        std::string line = nm.output.substr(start, end - start);
        start = end == std::string::npos ? nm.output.size() : end + 1;
        if (line.empty()) continue;
        symbols.insert(line.substr(line.rfind(' ') + 1));
    }
    const std::string node = GetParam().name == "kestrane" ? "VX_KESTRANE_1" : "VX_DRASKEL_1";
    EXPECT_EQ(symbols, (std::set<std::string>{node, "c_call@@" + node, GetParam().initializeSymbol + "@@" + node,
                                              GetParam().executeSymbol + "@@" + node}));
}

TEST(CInterfaceLoading, LoadingBothLibrariesStartsNoThreadAndOpensNothing) {
    const size_t threads = entriesIn("/proc/self/task");
    const size_t descriptors = entriesIn("/proc/self/fd");
    for (const LibraryCase& library : kLibraries) ASSERT_NE(platform::testing::openFreshLibrary(library.path), nullptr);
    EXPECT_EQ(entriesIn("/proc/self/task"), threads);
    EXPECT_EQ(entriesIn("/proc/self/fd"), descriptors);
}

TEST(CInterfaceLoading, BothLibrariesWorkSideBySideInOneProcess) {
    platform::testing::Trace events;
    for (const LibraryCase& library : kLibraries) {
        void* handle = platform::testing::openFreshLibrary(library.path);
        ASSERT_NE(handle, nullptr);
        reinterpret_cast<Initialize>(::dlsym(handle, library.initializeSymbol.c_str()))(&events, recordEvent, kOptions);
        reinterpret_cast<Execute>(::dlsym(handle, library.executeSymbol.c_str()))(library.stateCommand.c_str());
    }
    EXPECT_TRUE(events.waitForStarting(R"({"callbackName":"onStateChange","payload":{"blockedCategories")"));
    EXPECT_TRUE(events.waitForStarting(R"({"callbackName":"onStateChange","payload":{"isScanning")"));
}

TEST_P(CInterface, CCallCallsTheCallbackWithTheContextAndTheTextUnchanged) {
    platform::testing::Trace trace;
    const char* text = "caf\xc3\xa9 \xff";
    cCall_(&trace, recordEvent, text);
    EXPECT_EQ(trace.all(), std::vector<std::string>{text});
}

TEST_P(CInterface, ExecuteBeforeAnySuccessfulInitialiseAndWithNullPrintsItsLineAndQueuesNothing) {
    platform::testing::Trace trace;
    std::string printed;
    {
        StandardOutputCapture output;
        execute_(GetParam().stateCommand.c_str());
        execute_(nullptr);
        initialize(&trace, recordEvent, R"({"ownerApplicationName":"Acme"})");  // no timestamp: refused
        initialize(&trace, recordEvent, "not json");
        execute_(GetParam().stateCommand.c_str());
        printed = output.text();
    }
    EXPECT_EQ(printed, GetParam().notInitializedLine + "\nexecuteCommands called with null pointer\n" +
                           GetParam().notInitializedLine + "\n");
    initialize(&trace, recordEvent, kOptions);
    {
        StandardOutputCapture output;
        execute_(nullptr);
        printed = output.text();
    }
    EXPECT_EQ(printed, "executeCommands called with null pointer\n");
    execute_(GetParam().stateCommand.c_str());
    ASSERT_TRUE(hasEvent(trace, GetParam().stateMark));
    EXPECT_EQ(trace.all().size(), 1u) << "only the list after the successful initialise ran";
}

TEST_P(CInterface, NullOptionsOrCallbackChangeNothing) {
    platform::testing::Trace first, second;
    initialize(&first, recordEvent, kOptions);
    initialize(&second, recordEvent, nullptr);
    initialize(&second, nullptr, kOptions);
    initialize(&second, recordEvent, "{\"currentTimestamp\":\"soon\"}");
    execute_(GetParam().stateCommand.c_str());
    ASSERT_TRUE(hasEvent(first, GetParam().stateMark));
    EXPECT_TRUE(second.all().empty());
}

TEST_P(CInterface, OptionsAndListsWithInvalidUtf8AreReadWithReplacementCharacters) {
    platform::testing::Trace trace;
    initialize(&trace, recordEvent, "{\"currentTimestamp\":1,\"ownerApplicationName\":\"\xff\xfe\"}");
    // A text with a lone continuation byte reads, so the list runs; it is not a command name, so it is refused.
    execute_("[{\"commandName\":\"start\x80\",\"payload\":{}}]");
    execute_(GetParam().stateCommand.c_str());
    ASSERT_TRUE(hasEvent(trace, GetParam().stateMark));
    EXPECT_EQ(trace.all().size(), 1u);
}

TEST_P(CInterface, TheContextComesBackUnchangedAndNullStaysNull) {
    initialize(nullptr, recordEvent, kOptions);
    execute_(GetParam().stateCommand.c_str());
    ASSERT_TRUE(hasEvent(*nullContextTrace, GetParam().stateMark));
    platform::testing::Trace trace;
    initialize(&trace, recordEvent, kOptions);
    execute_(GetParam().stateCommand.c_str());
    ASSERT_TRUE(hasEvent(trace, GetParam().stateMark));
    EXPECT_EQ(nullContextTrace->all().size(), 1u);
    EXPECT_EQ(callbacksDuringInitialize.load(), 0);
}

// The first list's event blocks "lib-calls" inside the callback while the host queues a list, initialises
// again and queues another: the queued list runs against the back end it was queued with.
extern "C" void blockingRecord(void* context, const char* event) {
    recordEvent(context, event);
    std::unique_lock lock(gateMutex);
    gateChanged.wait_for(lock, 10s, [] { return gateOpen; });
}

TEST_P(CInterface, ListsQueuedBeforeASecondInitialiseKeepTheirBackEnd) {
    initialize(firstContext, blockingRecord, kOptions);
    execute_(GetParam().stateCommand.c_str());
    ASSERT_TRUE(firstContext->waitForStarting("{"));  // "lib-calls" now waits inside the callback
    execute_(GetParam().secondCommand.c_str());
    initialize(secondContext, recordEvent, kOptions);
    execute_(GetParam().stateCommand.c_str());
    {
        std::lock_guard lock(gateMutex);
        gateOpen = true;
    }
    gateChanged.notify_all();
    ASSERT_TRUE(hasEvent(*secondContext, GetParam().stateMark));
    ASSERT_TRUE(hasEvent(*firstContext, GetParam().secondMark, GetParam().name == "draskel" ? 2 : 1));
    EXPECT_EQ(firstContext->all().size(), 2u);
    EXPECT_EQ(secondContext->all().size(), 1u);
    if (GetParam().name == "kestrane") {
        // The queued list ran on the first mock, which had filtering on; the new mock starts afresh.
        EXPECT_NE(firstContext->all()[1].find("\"isFiltering\":false"), std::string::npos);
        EXPECT_NE(secondContext->all()[0].find("\"isFiltering\":true"), std::string::npos);
    }
}

// The callback queues the next list from inside itself, on the thread that runs the lists.
struct Reentry {
    platform::testing::Trace trace;
    Execute execute = nullptr;
    std::string next;
};

extern "C" void executeFromCallback(void* context, const char* event) {
    auto* reentry = static_cast<Reentry*>(context);
    reentry->trace.add(event);
    if (reentry->trace.all().size() == 1) reentry->execute(reentry->next.c_str());
}

TEST_P(CInterface, AHostMayExecuteFromInsideItsCallback) {
    Reentry reentry;
    reentry.execute = execute_;
    reentry.next = GetParam().secondCommand;
    initialize(&reentry, executeFromCallback, kOptions);
    execute_(GetParam().stateCommand.c_str());
    EXPECT_TRUE(reentry.trace.waitUntilCount([](const std::string&) { return true; }, 2));
}

// libkestrane's mock, loaded as a host loads it: its first tick comes 5 seconds after the activation, on a
// thread of its own, while "lib-calls" is still inside the callback with the state event before it.
struct TickWatch {
    platform::testing::Trace trace;
    std::chrono::steady_clock::time_point activated;
    std::atomic<long> tickMilliseconds{-1};
};

extern "C" void watchTicks(void* context, const char* event) {
    auto* watch = static_cast<TickWatch*>(context);
    const std::string text = event;
    if (text.find("onBlockedContent") != std::string::npos && watch->tickMilliseconds < 0)
        watch->tickMilliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - watch->activated)
                                      .count();
    watch->trace.add(text);
    if (text.find("\"isFiltering\":true") != std::string::npos) {
        // Still inside this callback when the tick's event arrives: the library holds nothing meanwhile.
        if (watch->trace.waitForStarting(R"({"callbackName":"onBlockedContent")", 1, 15s)) watch->trace.add("overlapped");
    }
}

TEST(CInterfaceKestrane, TheMockTicksEveryFiveSecondsOnItsOwnThreadWhileTheCallbackRunsElsewhere) {
    void* handle = platform::testing::openFreshLibrary(VX_LIBKESTRANE);
    ASSERT_NE(handle, nullptr);
    auto initialize = reinterpret_cast<Initialize>(::dlsym(handle, "vx_content_filtering_initialize"));
    auto execute = reinterpret_cast<Execute>(::dlsym(handle, "vx_content_filtering_execute_commands"));
    // The mock goes on ticking after the case, into this context: it lives as long as the library.
    TickWatch& watch = *new TickWatch;
    initialize(&watch, watchTicks, kOptions);
    watch.activated = std::chrono::steady_clock::now();
    execute(R"([{"commandName":"activateNativeService","payload":{}},)"
            R"({"commandName":"setBlockedCategories","payload":{"categories":["news"]}},)"
            R"({"commandName":"startFiltering","payload":{}}])");
    ASSERT_TRUE(watch.trace.waitFor("overlapped", 1, 20s));
    EXPECT_GE(watch.tickMilliseconds.load(), 4900);
    EXPECT_LT(watch.tickMilliseconds.load(), 15000);
    EXPECT_EQ(watch.trace.count(R"({"callbackName":"onBlockedContent","payload":{"categories":["news"],"url":"https:\/\/www.wikipedia.org\/"}})"),
              1);
}

}  // namespace
