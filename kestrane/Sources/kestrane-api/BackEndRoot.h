// The root of a host library's back end: implements the text entry points over a stub that it makes over
// a new API object of its own, and hands every call on unchanged. One template for the four roots (each
// library's XPC back end and mock); the stub decodes, the API object acts.
//
// Threading: whatever the stub and the API object allow; the root itself keeps nothing that changes.
#pragma once

#include <memory>
#include <string>

#include "kestrane/Sources/kestrane-api/CommandStub.h"

namespace kestrane_api {

template <class Protocol, class Stub, class ApiImpl>
class BackEndRoot final : public Protocol {
public:
    BackEndRoot() : impl(std::make_shared<ApiImpl>()) {}

    void initialize(const std::string& optionsJson, EventCallback callback) override {
        impl.initialize(optionsJson, std::move(callback));
    }
    void executeCommands(const std::string& commandsJson) override { impl.executeCommands(commandsJson); }

    std::shared_ptr<ApiImpl> api() const { return std::static_pointer_cast<ApiImpl>(impl.impl()); }

    Stub impl;
};

}  // namespace kestrane_api
