// Stands in for the NSFileManager calls with which a service running as root makes a working folder of its
// own (the update's temporary folder): whatever it unpacks there must stay out of every other user's reach
// until it has been checked. A macOS build maps this to the same open, fstat and fchmod calls.
//
// Threading: no state; each call works on its own descriptors, on the calling thread.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/foundation/Outcome.h"
#include "platform/posix/FileDescriptor.h"

namespace platform::files {

// The folder at `path`, which the caller has just created for itself, opened without following a link and
// made accessible to its owner alone (mode 700). Refused, with why, unless it is a folder that belongs to
// `owner` and holds nothing: a link, a file, another user's folder or a folder with something in it was put
// there by someone else.
foundation::Outcome<posix::FileDescriptor> claimFreshFolder(const std::string& path, uid_t owner);

}  // namespace platform::files
