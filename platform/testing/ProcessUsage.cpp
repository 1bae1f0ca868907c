/*
 * Samples a process's resident memory, thread count and open descriptors from /proc, and lets a
 * test poll until they come back within a slack of a baseline. processUsage reads the status text
 * and counts the entries of the fd folder. comesBackNear calls it repeatedly through waitUntil and
 * keeps the last sample for the failure message.
 */
#include "platform/testing/ProcessUsage.h"

#include <dirent.h>

#include <sstream>

#include "platform/testing/TemporaryFolder.h"
#include "platform/testing/WaitUntil.h"

namespace platform::testing {

namespace {

// The number after "<field>:" in a /proc status text; -1 when it is not there.
long statusField(const std::string& status, const std::string& field) {
    std::istringstream in(status);
    std::string line;
    while (std::getline(in, line)) {
        // Matches only at the start of a line and only with the colon, so VmRSS cannot match a
        // longer field name that begins with it.
        if (line.rfind(field + ":", 0) != 0) continue;
        std::istringstream value(line.substr(field.size() + 1));
        long n = -1;
        value >> n;
        return n;
    }
    return -1;
}

}  // namespace

std::string ProcessUsage::describe() const {
    // Integer division: 1536 KiB is shown as 1 MiB.
    return std::to_string(residentKiB / 1024) + " MiB resident, " + std::to_string(threads) + " threads, " +
           std::to_string(descriptors) + " descriptors";
}

std::optional<ProcessUsage> processUsage(pid_t pid) {
    const std::string entry = "/proc/" + std::to_string(pid);
    ProcessUsage usage;
    std::string status = readFile(entry + "/status");
    usage.residentKiB = statusField(status, "VmRSS");
    usage.threads = statusField(status, "Threads");
    DIR* fds = ::opendir((entry + "/fd").c_str());
    // A missing status field or an fd folder that cannot be opened yields no usage, as for a
    // process that has gone.
    if (!fds || usage.residentKiB < 0 || usage.threads < 0) {
        if (fds) ::closedir(fds);
        return std::nullopt;
    }
    // Skips the . and .. entries; every other entry is one open descriptor.
    while (dirent* e = ::readdir(fds))
        if (e->d_name[0] != '.') ++usage.descriptors;
    ::closedir(fds);
    return usage;
}

::testing::AssertionResult comesBackNear(pid_t pid, const ProcessUsage& baseline, const UsageSlack& slack,
                                         std::optional<ProcessUsage>& after) {
    // An empty slack field always passes; otherwise the new value may exceed the old by at most
    // that amount.
    auto within = [](long now, long before, const std::optional<long>& more) { return !more || now <= before + *more; };
    const bool back = waitUntil([&] {
        after = processUsage(pid);
        return after && within(after->threads, baseline.threads, slack.threads) &&
               within(after->descriptors, baseline.descriptors, slack.descriptors) &&
               within(after->residentKiB, baseline.residentKiB, slack.residentKiB);
    });
    if (back) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "before " << baseline.describe() << "; after "
                                         << (after ? after->describe() : "gone");
}

}  // namespace platform::testing
