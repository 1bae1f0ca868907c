/*
 * Builds and steers recording fakes of system programs for tests. A function-local static points
 * VX_PROGRAM_FOLDER at a temporary folder during static initialization. The constructor writes one
 * bash recorder per name into that folder and empties the shared record. Tests steer each fake
 * through .status-, .output- and .action- files beside it, and read back what ran with calls().
 * The destructor deletes every entry in the folder.
 */
#include "kestrane/Tests/selvane-tests/RecordingPrograms.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <ostream>

#include "kestrane/Sources/util/TextForms.h"
#include "platform/installation/InstallationSettings.h"
#include "platform/task/ProgramTable.h"
#include "platform/testing/TemporaryFolder.h"

namespace selvane::testing {

namespace fs = std::filesystem;

namespace {

struct ProgramFolder {
    platform::testing::TemporaryFolder folder{"vx-programs"};
    // The overwrite flag 1 replaces any VX_PROGRAM_FOLDER already in the environment, so the
    // process uses this folder and no other.
    ProgramFolder() { ::setenv("VX_PROGRAM_FOLDER", folder.path().c_str(), 1); }
};

const ProgramFolder& programFolder() {
    // Made on first use, so a static initializer that calls folder() before kProgramFolderSet is
    // set still gets the same folder with the variable already set.
    static const ProgramFolder instance;
    return instance;
}

// Before main, so before anything reads the installation settings.
[[maybe_unused]] const ProgramFolder& kProgramFolderSet = programFolder();

// Inside single quotes bash treats nothing as special, so only a quote needs care: each becomes
// '\'' (close, escaped quote, reopen). For example, it's becomes 'it'\''s'.
std::string singleQuoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

// One file for every fake, including recorders written at other paths, so calls() sees all calls
// in the order they appended.
std::string recordPath() { return RecordingPrograms::folder() + "/.record"; }

}  // namespace

std::string bashQuoted(const std::string& text) { return singleQuoted(text); }

void PrintTo(const Call& call, std::ostream* out) {
    *out << call.program << " " << kestrane::util::bracketed(call.arguments);
}

const std::vector<std::string>& RecordingPrograms::names() {
    static const std::vector<std::string> all{"mkdir",     "chmod",   "cp",    "rm",    "mv",    "chown",    "tar",
                                              "launchctl", "hdiutil", "ditto", "xattr", "spctl", "codesign", "open"};
    return all;
}

const std::string& RecordingPrograms::folder() { return programFolder().folder.path(); }

// Keeps only the last path component, so "/usr/bin/tar" and "/bin/tar" both give <folder>/tar.
std::string RecordingPrograms::fakeFor(const std::string& macPath) {
    return folder() + "/" + fs::path(macPath).filename().string();
}

std::string RecordingPrograms::script() const {
    // One printf, so one call is one record: its argument count, its own path, then each argument, each
    // ended by a NUL byte.
    return "#!/bin/bash\n"
           "dir=" +
           singleQuoted(folder()) +
           "\n"
           "name=${0##*/}\n"
           "printf '%s\\0' \"$#\" \"$0\" \"$@\" >> " +
           singleQuoted(recordPath()) +
           "\n"
           "[[ -f \"$dir/.output-$name\" ]] && cat -- \"$dir/.output-$name\"\n"
           "[[ -f \"$dir/.status-$name\" ]] && exit \"$(<\"$dir/.status-$name\")\"\n"
           "[[ -f \"$dir/.action-$name\" ]] || exit 0\n"
           "source \"$dir/.action-$name\"\n";
}

// Permissions come to 0750: the owner can read, write and run the file, and the group can read and
// run it. Without the run bits the recorder could not be executed.
void RecordingPrograms::writeRecorder(const std::string& path) const {
    platform::testing::writeFile(path, script());
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

RecordingPrograms::RecordingPrograms() {
    for (const std::string& name : names()) writeRecorder(folder() + "/" + name);
    // Empties the record so that calls() sees only calls made while this object lives.
    clear();
}

RecordingPrograms::~RecordingPrograms() {
    // The error_code overloads keep the destructor from throwing on a missing folder or a failed
    // removal. The control files and the record are removed with the recorders, so no setting
    // carries over to the next object.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder(), ec)) fs::remove(entry.path(), ec);
}

void RecordingPrograms::setStatus(const std::string& name, int status) {
    // The script tests .status- before .action-, so a set status ends the fake with that number
    // and its action never runs. Output, if set, is still printed first.
    platform::testing::writeFile(folder() + "/.status-" + name, std::to_string(status));
}

void RecordingPrograms::setOutput(const std::string& name, const std::string& output) {
    platform::testing::writeFile(folder() + "/.output-" + name, output);
}

void RecordingPrograms::setAction(const std::string& name, const std::string& bash) {
    // The added newline makes the sourced file's last command a complete line.
    platform::testing::writeFile(folder() + "/.action-" + name, bash + "\n");
}

std::string RecordingPrograms::realProgram(const std::string& name) {
    // Copies the current settings and clears programFolder, so the ProgramTable built from them
    // resolves "/bin/<name>" without the fake folder.
    platform::installation::Settings withoutFakes = platform::installation::settings();
    withoutFakes.programFolder.clear();
    return platform::task::ProgramTable(withoutFakes).resolve("/bin/" + name);
}

std::string RecordingPrograms::passOn(const std::string& name) {
    // exec replaces the fake's shell, so the real program's output and exit status become the
    // fake's. "$@" hands on each argument unchanged.
    return "exec " + singleQuoted(realProgram(name)) + " \"$@\"";
}

// Each field ends in NUL, and a record is its count, its path, then that many arguments. For
// example, "2\0/f/mkdir\0a\0b\0" splits into the fields 2, /f/mkdir, a, b and becomes one Call
// with arguments a and b.
std::vector<Call> RecordingPrograms::calls() const {
    const std::string record = platform::testing::readFile(recordPath());
    std::vector<std::string> fields;
    for (size_t start = 0; start < record.size();) {
        size_t end = record.find('\0', start);
        if (end == std::string::npos) break;  // a record being written
        fields.push_back(record.substr(start, end - start));
        start = end + 1;
    }
    std::vector<Call> out;
    for (size_t i = 0; i + 1 < fields.size();) {
        size_t count = std::stoul(fields[i]);
        // Stops at a record whose arguments are not all written yet, such as a count of 3 with
        // only two fields after the path.
        if (i + 2 + count > fields.size()) break;
        Call call{fields[i + 1], {}};
        call.arguments.assign(fields.begin() + static_cast<long>(i + 2),
                              fields.begin() + static_cast<long>(i + 2 + count));
        out.push_back(std::move(call));
        // Steps past the count field, the path and count arguments to the next record's count.
        i += 2 + count;
    }
    return out;
}

// Truncates rather than deletes, so readFile in calls() still finds the file.
void RecordingPrograms::clear() { platform::testing::writeFile(recordPath(), ""); }

}  // namespace selvane::testing
