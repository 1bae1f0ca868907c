/*
 * Decides whether a name from a message is a valid anonymous listener name, by its length and its
 * characters.
 */
#include "platform/xpc/Endpoint.h"

namespace platform::xpc {

bool Endpoint::isWellFormedName(std::string_view name) {
    // Empty or over 100 characters fails at once: a 100-character name passes, 101 fails.
    if (name.empty() || name.size() > 100) return false;
    for (char c : name) {
        // Only ASCII letters, digits, '.', '_' and '-' pass; any other byte, such as a space,
        // rejects the whole name.
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

}  // namespace platform::xpc
