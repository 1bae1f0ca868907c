// The two text entry points of a command protocol (an initialise call with the options JSON and an event
// callback, an execute call with a command-list JSON), and the stub that turns them into typed calls of an
// API object. Written once for both protocols.
//
// The stub runs entirely on the caller's thread, keeps nothing between calls and takes no lock; what the
// API object shares between calls it guards itself. A text that does not read is logged and nothing of that
// call reaches the API object.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "kestrane/Sources/kestrane-api/EventCallback.h"
#include "kestrane/Sources/kestrane-api/InitOptions.h"
#include "platform/log/Log.h"

namespace kestrane_api {

template <class Api>
class CommandTextProtocol {
public:
    virtual ~CommandTextProtocol() = default;
    virtual void initialize(const std::string& optionsJson, EventCallback callback) = 0;
    virtual void executeCommands(const std::string& commandsJson) = 0;
};

// Coding: a CommandCoding. Dispatcher: `static void perform(Api&, const Payload&)` for each payload record of
// the coding, the operation that runs that command. ListReadHook: `static void listRead(const std::string&
// text)`, what the stub does once a whole list has been read and before its first command runs.
template <class Api, class Coding, class Dispatcher, class ListReadHook>
class CommandStub final : public CommandTextProtocol<Api> {
public:
    explicit CommandStub(std::shared_ptr<Api> impl) : impl_(std::move(impl)) {}

    void initialize(const std::string& optionsJson, EventCallback callback) override {
        platform::log::nslog("Init with options: " + optionsJson);
        auto options = platform::json::decodeAs<InitOptions>(optionsJson);
        if (!options) {
            platform::log::nslog("initialize: the options could not be read, ignoring the call: " + options.error());
            return;
        }
        impl_->initialize(*options, std::move(callback));
    }

    void executeCommands(const std::string& commandsJson) override {
        auto commands = Coding::decodeList(commandsJson);
        if (!commands) {
            platform::log::nslog("executeCommands: the command list could not be read, no command runs: " +
                                 commands.error());
            return;
        }
        ListReadHook::listRead(commandsJson);
        for (const auto& command : *commands)
            std::visit([this](const auto& payload) { Dispatcher::perform(*impl_, payload); }, command);
    }

    const std::shared_ptr<Api>& impl() const { return impl_; }

private:
    const std::shared_ptr<Api> impl_;
};

}  // namespace kestrane_api
