// Stands in for the filter's `#available(macOS 11.0, *)` check.
//
// Before macOS 11 the system gave a filter's flows no usable URL or remote host name. On Linux there is
// no such system: the flow source says which kind it behaves as, through the installation setting
// flowSourceBeforeMacOS11 (off by default). Safe to call from any thread. A macOS build would ask the
// running system's version.
#pragma once

namespace platform::netext {

bool isSystemOlderThanMacOS11();

}  // namespace platform::netext
