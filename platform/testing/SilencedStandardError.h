// Standard error goes to /dev/null while an object of this class lives: a benchmark of code that logs per
// call measures the code, not the terminal.
#pragma once

#include <fcntl.h>
#include <unistd.h>

namespace platform::testing {

class SilencedStandardError {
public:
    SilencedStandardError() : saved_(::dup(STDERR_FILENO)) {
        int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(null, STDERR_FILENO);
        ::close(null);
    }
    ~SilencedStandardError() {
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
    }
    SilencedStandardError(const SilencedStandardError&) = delete;
    SilencedStandardError& operator=(const SilencedStandardError&) = delete;

private:
    int saved_;
};

}  // namespace platform::testing
