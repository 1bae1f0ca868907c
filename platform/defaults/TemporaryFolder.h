// Test support: a fresh folder that is removed with everything in it when the test ends.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

namespace platform::defaults::testing {

class TemporaryFolder {
public:
    TemporaryFolder() {
        // mkdtemp rewrites the trailing XXXXXX in place, so the pattern needs a writable buffer;
        // on failure it throws before path_ is set.
        std::string pattern = (std::filesystem::temp_directory_path() / "vx-defaults-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TemporaryFolder() {
        std::error_code ignored;
        // Owner permissions go back on the top folder first, so a test that took them away can
        // still have it emptied; errors land in ignored, so the destructor never throws.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const std::string& path() const { return path_; }
    // Joins with a slash and no normalising: folder / "a.json" gives path() + "/a.json".
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

    // Names of the entries directly inside.
    std::set<std::string> entries() const {
        std::set<std::string> names;
        // One level only, not recursive; without an error_code this throws filesystem_error if the
        // folder cannot be read.
        for (const auto& e : std::filesystem::directory_iterator(path_)) names.insert(e.path().filename().string());
        return names;
    }

private:
    std::string path_;
};

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // Reads every byte in binary mode; a file that cannot be opened yields an empty string.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

}  // namespace platform::defaults::testing
