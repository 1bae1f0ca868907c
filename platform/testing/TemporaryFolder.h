// Test support: a fresh folder that is removed with everything in it when the object goes.
#pragma once

#include <set>
#include <string>

namespace platform::testing {

class TemporaryFolder {
public:
    explicit TemporaryFolder(const std::string& prefix = "vx-test");
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const std::string& path() const { return path_; }
    // path() + "/" + relative
    std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }
    // Names of the entries directly inside.
    std::set<std::string> entries() const;

private:
    std::string path_;
};

// The system root that a test binary of vx_test ROOTED, NETWORK_NAMESPACE or MOUNT_NAMESPACE runs under;
// empty in others.
const std::string& testSystemRoot();

// Writes a file, creating its folders.
void writeFile(const std::string& path, const std::string& contents);
// What the file holds, as far as it can be read; never throws (a folder, a missing file, a /proc file of a
// process that ends meanwhile give what was read before the failure).
std::string readFile(const std::string& path);

}  // namespace platform::testing
