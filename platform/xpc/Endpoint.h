// Stands in for NSXPCListenerEndpoint: a value that names an anonymous listener, so that a peer that
// receives it inside a message can connect to that listener. A macOS build maps it to
// NSXPCListenerEndpoint, which NSXPC encodes in messages the same way.
//
// A plain value: copy it and use it from any thread. Here it holds the listener's name in Linux's abstract
// socket namespace; a default-constructed endpoint names no listener, and a connection to it is invalid.
#pragma once

#include <string>
#include <string_view>

namespace platform::xpc {

class Endpoint {
public:
    Endpoint() = default;
    explicit Endpoint(std::string name) : name_(std::move(name)) {}

    const std::string& name() const { return name_; }
    bool operator==(const Endpoint&) const = default;

    // The names that anonymous listeners give themselves: 1 to 100 of [A-Za-z0-9._-]. Anything else
    // arriving in a message is a malformed message.
    static bool isWellFormedName(std::string_view name);

private:
    std::string name_;
};

}  // namespace platform::xpc
