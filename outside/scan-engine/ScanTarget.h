// Test support: a running process whose executable no other process on the machine shares.
//
// Each target is a copy of the scan-target program with random bytes appended (the loader ignores them),
// so its SHA-256 digest is unique and a signature file that lists it can never match anything else on a
// shared machine. The constructor returns once the process runs; the destructor ends it (SIGKILL) if it
// still runs and always reaps it. One object belongs to one thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

namespace outside::scan_engine {

class ScanTarget {
public:
    // Writes the copy as folder/name and starts it. Throws std::runtime_error when it cannot.
    explicit ScanTarget(const std::string& folder, const std::string& name = "scan-target");
    ~ScanTarget();
    ScanTarget(const ScanTarget&) = delete;
    ScanTarget& operator=(const ScanTarget&) = delete;

    pid_t pid() const { return pid_; }
    // The executable's path as the system reports it for the process.
    const std::string& path() const { return path_; }
    // Its SHA-256 digest in lower-case hexadecimal.
    const std::string& digest() const { return digest_; }
    // A signature-file line that makes the engine report this executable with that status and threat.
    std::string signatureLine(int scanStatus, int threatType = 0, const std::string& threatName = "") const;

    // Waits for the process to end (at most `limit`) and reaps it. The signal that ended it, 0 for a normal
    // exit, or -1 when it did not end in time (it then still runs).
    int waitForEnd(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Closes its standard input, on which it exits by itself, and waits for its end as waitForEnd does.
    int finish(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Ends it with SIGKILL and reaps it, so that its identifier names no process of this test.
    void kill();
    bool reaped() const { return pid_ <= 0 || reaped_; }

private:
    pid_t pid_ = -1;
    int input_ = -1;  // the write end of its standard input
    bool reaped_ = false;
    std::string path_;
    std::string digest_;
};

// SHA-256 of the bytes, lower-case hexadecimal.
std::string sha256Hex(const std::string& bytes);

}  // namespace outside::scan_engine
