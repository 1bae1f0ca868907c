/*
 * Builds the process options for a Halvek daemon from a bundle path and turns its captured log
 * lines into plain texts for the tests. indexOf and countOf then search those texts by exact
 * equality.
 */
#include "draskel/Tests/halvek-tests/HalvekProcess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

namespace halvek::testing {

HalvekProcess::HalvekProcess(Options options)
    : ProgramProcess([&] {
          ProgramProcess::Options program;
          program.executable = options.bundle + "/Contents/MacOS/Halvek";
          program.environment = std::move(options.environment);
          program.user = options.user;
          program.echo = false;
          return program;
      }()) {}

HalvekProcess::~HalvekProcess() {
    kill();
    // The log is printed only when the current test has already failed, so passing tests stay
    // quiet however much the daemon logged.
    if (!::testing::Test::HasFailure()) return;
    std::string dump = "--- Halvek's log ---\n";
    for (const LogLine& l : lines()) dump += (l.mainThread() ? "[main] " : "       ") + l.text + "\n";
    std::fputs(dump.c_str(), stderr);
}

std::vector<std::string> HalvekProcess::texts() const {
    std::vector<std::string> out;
    for (const LogLine& l : lines()) out.push_back(l.text);
    return out;
}

std::vector<std::string> HalvekProcess::mainThreadTexts() const {
    std::vector<std::string> out;
    for (const LogLine& l : lines())
        if (l.mainThread()) out.push_back(l.text);
    return out;
}

long indexOf(const std::vector<std::string>& texts, const std::string& text, long from) {
    // A negative `from` is clamped to 0, so indexOf(texts, t, -3) searches from the first line.
    for (size_t i = static_cast<size_t>(std::max(from, 0L)); i < texts.size(); ++i)
        if (texts[i] == text) return static_cast<long>(i);
    return -1;
}

long countOf(const std::vector<std::string>& texts, const std::string& text) {
    return std::count(texts.begin(), texts.end(), text);
}

}  // namespace halvek::testing
