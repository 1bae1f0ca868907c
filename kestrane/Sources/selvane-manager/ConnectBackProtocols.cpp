/*
 * Writes an NSError as one log line: its domain, its numeric code, then its quoted description.
 */
#include "kestrane/Sources/selvane-manager/ConnectBackProtocols.h"

namespace selvane_manager {

std::string describe(const platform::foundation::NSError& error) {
    return "Error Domain=" + error.domain + " Code=" + std::to_string(error.code) + " \"" + error.description + "\"";
}

}  // namespace selvane_manager
