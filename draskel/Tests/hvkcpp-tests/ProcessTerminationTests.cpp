// How the scanner signals a process: through its process descriptor, and never by a bare identifier that may
// meanwhile name another process.
#include "draskel/Sources/hvkcpp/ql-include/ProcessTermination.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <memory>

#include "outside/scan-engine/ScanTarget.h"
#include "platform/testing/TemporaryFolder.h"

namespace hvkcpp {
namespace {

using outside::scan_engine::ScanTarget;

// A handle taken while no descriptor can be opened (the soft limit just below the next free number), as
// when the descriptor table is full.
std::unique_ptr<ProcessHandle> handleWithoutDescriptor(pid_t pid) {
    int next = ::dup(STDIN_FILENO);
    ::close(next);
    rlimit previous{};
    ::getrlimit(RLIMIT_NOFILE, &previous);
    rlimit lowered = previous;
    lowered.rlim_cur = static_cast<rlim_t>(next);
    if (next < 0 || ::setrlimit(RLIMIT_NOFILE, &lowered) != 0) return nullptr;
    auto handle = std::make_unique<ProcessHandle>(pid);
    ::setrlimit(RLIMIT_NOFILE, &previous);
    return handle;
}

TEST(ProcessTermination, OnlyAProcessDescriptorCarriesTheSignal) {
    struct Case {
        const char* what;
        bool descriptor;
        int returned;
        int end;  // the signal that ends the process, 0 when it lives on until it exits by itself
    };
    for (const Case& c : {Case{"with a descriptor", true, 0, SIGTERM}, Case{"without one", false, -1, 0}}) {
        SCOPED_TRACE(c.what);
        platform::testing::TemporaryFolder folder;
        ScanTarget target(folder.path());
        auto handle =
            c.descriptor ? std::make_unique<ProcessHandle>(target.pid()) : handleWithoutDescriptor(target.pid());
        ASSERT_TRUE(handle);
        ASSERT_EQ(handle->descriptor() >= 0, c.descriptor);
        EXPECT_EQ(sendTermination(*handle), c.returned);
        EXPECT_EQ(c.end == 0 ? target.finish() : target.waitForEnd(), c.end);
    }
}

}  // namespace
}  // namespace hvkcpp
