// Stands in for NSURL's standardizedURL followed by URLByResolvingSymlinksInPath, for a path that is compared
// with another folder (whether it lies below it), not opened: "." and ".." and repeated separators are taken
// out and the symbolic links of the part of the path that exists are resolved, one component at a time, from
// the top; what does not exist stays as written. A macOS build maps this to those two NSURL calls.
//
// Threading: no state; safe from any thread (a relative path is taken from the working folder of the moment).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform::files {

// The components of the resolved absolute path, the first one "/". Relative paths are taken from the
// working folder. At most 40 links are followed, as the kernel would, so a loop of links ends; what is left
// then stays as it was reached.
std::vector<std::string> resolvedPathComponents(std::string_view path);

}  // namespace platform::files
