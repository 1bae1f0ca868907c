// Test support: a shared library loaded afresh, with state of its own. dlopen of a path that is already
// loaded hands back the loaded copy, whose statics earlier cases have changed; a copy under a new name is a
// new library. Each copy stays loaded for the life of the process (its threads may still run), and its file
// lies in a folder that is removed at exit.
#pragma once

#include <string>

namespace platform::testing {

// dlopen (RTLD_NOW | RTLD_LOCAL) of a fresh copy of the library at `path`; null when it cannot be copied or
// loaded, with the reason in `why`.
void* openFreshLibrary(const std::string& path, std::string* why = nullptr);

}  // namespace platform::testing
