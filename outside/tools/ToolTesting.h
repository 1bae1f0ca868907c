// Helpers for the tests that run the stand-ins as the separate programs they are: a temporary folder that
// holds a system root and signing identities, and a runner that hands the tools their VX_ settings through
// /usr/bin/env, so the test process's own settings stay as they are. Test code only.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/task/ChildProcess.h"
#include "platform/testing/TemporaryFolder.h"
#include "platform/testing/WaitUntil.h"

namespace outside::tools::testing {

namespace fs = std::filesystem;

inline const fs::path kToolsBin = fs::path(VX_BINARY_DIR) / "outside/tools/bin";

using platform::testing::TemporaryFolder;

struct Identity {
    fs::path key;
    fs::path certificate;
};

// Runs a program with the given VX_ settings ("NAME=value") in its environment; output and error together.
inline platform::task::Result runWith(const std::vector<std::string>& settings, const fs::path& program,
                                      const std::vector<std::string>& arguments) {
    std::vector<std::string> all = settings;
    all.push_back(program.string());
    all.insert(all.end(), arguments.begin(), arguments.end());
    return platform::task::run("/usr/bin/env", all, platform::task::Output::standardOutputAndError,
                               platform::task::Lookup::asGiven);
}

inline Identity makeIdentity(const fs::path& folder, const std::string& name) {
    auto r = runWith({}, kToolsBin / "make-signing-identity", {folder.string(), name});
    if (r.status != 0) throw std::runtime_error("make-signing-identity failed: " + r.output);
    return {folder / "signing-key.pem", folder / "signing-certificate.pem"};
}

// What the file holds, as far as it can be read: never throws, also for a /proc file of a process that ends
// while it is read (ESRCH).
inline std::string readAll(const fs::path& path) { return platform::testing::readFile(path.string()); }

inline void writeFile(const fs::path& path, const std::string& bytes, fs::perms perms = fs::perms::none) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    if (perms != fs::perms::none) fs::permissions(path, perms);
}

inline std::string infoPlist(const std::string& identifier, const std::string& executable) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\"><dict>\n"
           "<key>CFBundleIdentifier</key><string>" + identifier + "</string>\n"
           "<key>CFBundleExecutable</key><string>" + executable + "</string>\n"
           "</dict></plist>\n";
}

using platform::testing::waitUntil;

// Ends the process it holds when it goes out of scope, so that a failed test leaves nothing running.
class ProcessGuard {
public:
    ProcessGuard() = default;
    ~ProcessGuard() { end(); }
    ProcessGuard(const ProcessGuard&) = delete;
    ProcessGuard& operator=(const ProcessGuard&) = delete;
    void hold(pid_t pid) { pid_ = pid; }
    pid_t pid() const { return pid_; }
    // Sends SIGTERM and waits until the process is gone (it may not be this process's child, so poll).
    bool end() {
        if (pid_ <= 0) return true;
        ::kill(pid_, SIGTERM);
        std::string entry = "/proc/" + std::to_string(pid_);
        bool gone = waitUntil([&] {
            std::error_code error;
            return !fs::exists(entry, error) || isZombie(entry);
        }, std::chrono::seconds(10));
        if (!gone) ::kill(pid_, SIGKILL);
        pid_ = 0;
        return gone;
    }

private:
    static bool isZombie(const std::string& entry) {
        std::string stat = readAll(entry + "/stat");
        size_t close = stat.rfind(')');
        return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
    }
    pid_t pid_ = 0;
};

}  // namespace outside::tools::testing
