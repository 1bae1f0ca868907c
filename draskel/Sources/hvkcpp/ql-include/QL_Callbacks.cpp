/*
 * Delivers one log line to the daemon's callback, or to the system log when the controller has
 * none.
 */
#include "draskel/Sources/hvkcpp/ql-include/QL_Callbacks.h"

#include "platform/log/Log.h"

namespace hvkcpp {

void logLine(LogCallback log, const std::string& text) {
    if (log)
        log(text.c_str());
    else
        platform::log::nslog(text);
}

}  // namespace hvkcpp
