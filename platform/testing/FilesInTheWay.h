// Test support: what can stand where a service expects a file (its Info.plist, settings or signature file),
// for the tests that show a bad file at start costs a log line and nothing more. Each takes the file's path;
// a test takes them all with `using namespace platform::testing::in_the_way`.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "platform/testing/TemporaryFolder.h"

namespace platform::testing::in_the_way {

inline void aFolder(const std::string& path) {
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
}
// Nothing ever writes to it: a reader that waits on it waits for good.
inline void aFifo(const std::string& path) {
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
}
inline void garbage(const std::string& path) { platform::testing::writeFile(path, std::string(200, '\x9c') + "\n"); }
inline void nothing(const std::string& path) { std::filesystem::remove_all(path); }

}  // namespace platform::testing::in_the_way
