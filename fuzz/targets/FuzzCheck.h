// Shared by the fuzz targets: the end of a run that found a broken promise. libFuzzer takes the abort for a
// crash and keeps the input that caused it. The reason goes where the sanitizers report, which stays open
// when libFuzzer closes the target's standard error.
#pragma once

#include <sanitizer/common_interface_defs.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace vx::fuzz {

[[noreturn]] inline void violated(std::string_view target, std::string_view what) {
    __sanitizer_report_error_summary((std::string(target) + ": " + std::string(what)).c_str());
    std::abort();
}

inline void check(bool holds, std::string_view target, std::string_view what) {
    if (!holds) violated(target, what);
}

}  // namespace vx::fuzz
