// Test support: recording fakes of the system programs that the command handler runs. Each fake appends
// its own path and its arguments (exactly as received) to one record, prints the output the test chose,
// and then exits with the status the test chose, or else runs the test's action (which may hand the call on
// to the program it stands for). They live in the installation's program folder, which the task layer's
// program table prefers to the system's and the project's programs.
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

// The text as one bash word, for actions.
std::string bashQuoted(const std::string& text);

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
    // Unless a status is set, the fake then runs this bash text, with the call's arguments as "$@"; its status
    // is the fake's.
    void setAction(const std::string& name, const std::string& bash);
    // The program that runs for this name without fakes: Linux's, or the project's stand-in.
    static std::string realProgram(const std::string& name);
    // The action that hands the call on to that program, so that it has its effect.
    static std::string passOn(const std::string& name);
    void passThrough(const std::string& name) { setAction(name, passOn(name)); }
    // Writes a recording program at another path (a daemon installer inside a host application).
    void writeRecorder(const std::string& path) const;

    std::vector<Call> calls() const;
    void clear();

private:
    std::string script() const;
};

}  // namespace selvane::testing
