// The file that holds one defaults domain: a JSON object from key to text, "<domain>.json" in the settings
// folder. Internal to the defaults layer, which serialises the calls on one DomainFile.
//
// Every write replaces the whole file through a temporary file in the same folder (written, fsynced,
// renamed over the file, folder fsynced), so after a crash or a kill the file holds the previous or the
// new contents, never a mix. A file that cannot be used at start is kept aside under
// "<name>.damaged-<UTC time>" and never overwritten; if it cannot be moved aside, nothing is written.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Outcome.h"

namespace platform::defaults {

using Values = std::map<std::string, std::string, std::less<>>;

// The file's text for the values, and back; decode fails with the reason when the text is not a JSON
// object whose every value is a text.
std::string encodeValues(const Values& values);
foundation::Outcome<Values> decodeValues(std::string_view text);

class DomainFile {
public:
    // An empty folder or a domain that cannot name a file in it gives a file that is never read or written.
    DomainFile(std::string folder, const std::string& domain);

    const std::string& path() const { return path_; }
    bool writable() const { return writable_; }

    // The stored values. A missing file is empty; a damaged or unreadable one is logged, kept aside and read
    // as empty. Also removes temporary files left by writers of this file that died mid-write.
    Values load();

    // Replaces the file's contents; on failure logs why and returns false, leaving the file as it was.
    bool write(std::string_view contents);

private:
    void removeLeftTemporaries();
    void keepAside(const std::string& why);

    std::string folder_;
    std::string name_;
    std::string path_;
    bool writable_ = true;
};

}  // namespace platform::defaults
