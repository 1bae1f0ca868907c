// Stands in for NSXPCInterface: which selectors one side serves, with the kinds of their arguments in
// order and whether (and with which argument kinds) they answer through a reply block. A macOS build maps
// an Interface to +[NSXPCInterface interfaceWithProtocol:], which reads the same facts from the protocol.
//
// A value: build it, then hand a copy to a connection; reading it is safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/xpc/Arguments.h"

namespace platform::xpc {

struct MethodSignature {
    std::string selector;
    std::vector<ArgumentKind> arguments;
    bool takesReply = false;
    std::vector<ArgumentKind> replyArguments;
};

class Interface {
public:
    // A second method with the same selector replaces the first.
    Interface& add(MethodSignature method);
    // nullptr when the selector is not served. The pointer lives as long as this interface.
    const MethodSignature* find(std::string_view selector) const;
    const std::vector<MethodSignature>& methods() const { return methods_; }

private:
    // An interface has a handful of selectors: a scan beats a map.
    std::vector<MethodSignature> methods_;
};

}  // namespace platform::xpc
