// Test support: recording fakes of the system programs that the command handler runs. Each fake appends
// its own path and its arguments (exactly as received) to one record and exits with the status the test
// chose, printing the output the test chose. They live in the installation's program folder, which the
// task layer's program table prefers to the system's and the project's programs.
//
// The program folder is a fresh temporary folder set for the whole test process before main (nothing has
// read the installation settings yet); it stays empty unless a RecordingPrograms object lives, so tests
// without one run the real programs. Not thread-safe: one object at a time, made on the test's thread.
#pragma once

#include <string>
#include <vector>

namespace selvane::testing {

struct Call {
    std::string program;  // the path that ran: a fake in the program folder, or an installer
    std::vector<std::string> arguments;
    bool operator==(const Call&) const = default;
};

// Prints a call in test failure messages.
void PrintTo(const Call& call, std::ostream* out);

class RecordingPrograms {
public:
    // mkdir, chmod, cp, rm, mv, chown, tar, launchctl, hdiutil, ditto, xattr, spctl, codesign, open.
    static const std::vector<std::string>& names();

    RecordingPrograms();
    ~RecordingPrograms();
    RecordingPrograms(const RecordingPrograms&) = delete;
    RecordingPrograms& operator=(const RecordingPrograms&) = delete;

    static const std::string& folder();

    // The fake that runs for a macOS program path ("/bin/mkdir" gives <folder>/mkdir).
    static std::string fakeFor(const std::string& macPath);

    // The fake (by file name) exits with this status from now on.
    void setStatus(const std::string& name, int status);
    // The fake prints this on its standard output from now on.
    void setOutput(const std::string& name, const std::string& output);
    // Writes a recording program at another path (a daemon installer inside a host application).
    void writeRecorder(const std::string& path) const;

    std::vector<Call> calls() const;
    void clear();

private:
    std::string script() const;
};

}  // namespace selvane::testing
