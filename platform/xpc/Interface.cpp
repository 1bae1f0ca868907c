/*
 * Keeps the method signatures in the order they were first added; add and find both match
 * selectors by scanning the list.
 */
#include "platform/xpc/Interface.h"

namespace platform::xpc {

Interface& Interface::add(MethodSignature method) {
    for (MethodSignature& existing : methods_) {
        if (existing.selector == method.selector) {
            // Replacing in place keeps the first method's position.
            existing = std::move(method);
            return *this;
        }
    }
    methods_.push_back(std::move(method));
    return *this;
}

const MethodSignature* Interface::find(std::string_view selector) const {
    for (const MethodSignature& method : methods_)
        if (method.selector == selector) return &method;
    return nullptr;
}

}  // namespace platform::xpc
