// The error a sync onto the queue that the calling thread is already running ends in.
//
// libdispatch answers that programming error with a silent hang or a crash; this layer logs it through
// nslog, naming the queue's label, and throws this at once without running the block. A macOS build has no
// counterpart: there the call never returns.
#pragma once

#include <stdexcept>
#include <string>

namespace platform::dispatch {

class DeadlockError : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

}  // namespace platform::dispatch
