// The two callbacks through which the engine controllers talk to the daemon.
//
// Both are plain C function pointers supplied by the daemon and called synchronously on the thread that
// runs the controller's operation (the daemon's scan queue); every text is NUL-terminated UTF-8 and valid
// only during the call.
#pragma once

#include <string>

namespace hvkcpp {

// One log line.
using LogCallback = void (*)(const char* text);
// One finding: what was found (the terminated process's path, or empty) and why.
using ThreatCallback = void (*)(const char* description, const char* reason);

// Passes the line to the callback; a controller made without one logs to the system log instead, so that
// no line is lost.
void logLine(LogCallback log, const std::string& text);

}  // namespace hvkcpp
