/*
 * Starts the extension executable as a ProgramProcess with the given environment entries and its
 * standard output discarded, then counts or picks out the standard-error lines it has collected,
 * either by the thread that logged them or by exact or leading text.
 */
#include "kestrane/Tests/selvane-integration-tests/ExtensionProcess.h"

namespace selvane::testing {

std::string extensionExecutable() { return VX_SELVANE_EXECUTABLE; }

ExtensionProcess::ExtensionProcess(const std::vector<std::string>& environment, const std::string& executable)
    : ProgramProcess([&] {
          Options options;
          options.executable = executable;
          options.environment = environment;
          options.discardStandardOutput = true;
          return options;
      }()) {}

std::vector<std::string> ExtensionProcess::mainThreadTexts() const {
    std::vector<std::string> out;
    for (const Line& l : lines())
        if (l.thread == pid()) out.push_back(l.text);
    return out;
}

long ExtensionProcess::count(const std::string& text) const {
    return ProgramProcess::count([&](const Line& l) { return l.text == text; });
}

long ExtensionProcess::countStarting(const std::string& start) const {
    // rfind from position 0 is a prefix test: "Client 3" matches "Client ".
    return ProgramProcess::count([&](const Line& l) { return l.text.rfind(start, 0) == 0; });
}

}  // namespace selvane::testing
