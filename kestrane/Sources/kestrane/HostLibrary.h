// The dispatch layer behind a host library's C interface, written once and bound to each library's names
// (Kestrane.h, and the draskel module): the back-end slot, the serial queue "lib-calls" on which every
// command list runs, and the event forwarder that hands each event to the host through c_call.
//
// Traits provide
//   using Protocol = kestrane_api::CommandTextProtocol<...>;   what a back end implements
//   static Choice<Protocol> chooseBackEnd(const std::string& bundlePath, const std::string& bundleName);
//   static constexpr std::string_view initializeName;            the exported initialise function's name
//   static constexpr std::string_view notInitializedLine;        printed by execute before any initialise
//   static void beforeEvent(const std::string& eventJson);       runs before each callback
//   static void callHost(void* context, HostCallback callback, const char* text);   c_call
//
// Threading: initialize() and executeCommands() may be called from any thread at once, also from inside
// the host's callback. The slot is read and replaced under a lock held only for that; initialize() never
// waits for "lib-calls" or for the service, executeCommands() only copies, reads the slot and queues. No
// lock is held while a back end runs or the host's callback runs. Nothing here runs before the first call:
// the state is made on first use, so loading a library starts no thread and reads nothing.
#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kestrane/Sources/kestrane-api/CommandStub.h"
#include "kestrane/Sources/kestrane-api/InitOptions.h"
#include "kestrane/Sources/util/ToJson.h"
#include "platform/bundle/Bundle.h"
#include "platform/dispatch/SerialQueue.h"
#include "platform/json/Json.h"
#include "platform/log/Log.h"
#include "platform/text/Utf8.h"

namespace kestrane {

// The host's callback, as the public headers declare it.
using HostCallback = void (*)(void* context, const char* eventJson);

// The back end that an initialise call makes, and the owner name its options carry.
template <class Protocol>
struct Choice {
    std::shared_ptr<Protocol> backEnd;
    std::optional<std::string> ownerApplicationName;
};

// The last path component of a bundle path ("/Applications/Host.app" gives "Host.app").
std::string lastPathComponent(std::string_view path);
// The bundle name without its last dot-separated part: "Host.app" gives "Host", "My.Host.app" gives
// "My.Host", a name without "." the empty text.
std::string ownerNameFromBundleName(std::string_view name);

template <class Traits>
class HostLibrary {
public:
    using Protocol = typename Traits::Protocol;

    static void initialize(void* context, HostCallback callback, const char* optionsAsJsonUnsafe) noexcept {
        try {
            initializeChecked(context, callback, optionsAsJsonUnsafe);
        } catch (const std::exception& e) {
            platform::log::nslog(std::string(Traits::initializeName) + ": the call failed and changed nothing: " + e.what());
        }
    }

    static void executeCommands(const char* commandsAsJsonUnsafe) noexcept {
        try {
            executeChecked(commandsAsJsonUnsafe);
        } catch (const std::exception& e) {
            platform::log::nslog(std::string("executeCommands: the list was dropped: ") + e.what());
        }
    }

    // The current back end, for tests that look behind the interface.
    static std::shared_ptr<Protocol> libImpl() {
        std::lock_guard lock(state().mutex);
        return state().libImpl;
    }

private:
    struct State {
        std::mutex mutex;
        std::shared_ptr<Protocol> libImpl;
        std::optional<platform::dispatch::SerialQueue> libCallsQueue;
    };

    // Made on first use and never destroyed: blocks may still run on "lib-calls" while the host exits.
    static State& state() {
        static State* s = new State;
        return *s;
    }

    static void initializeChecked(void* context, HostCallback callback, const char* optionsAsJsonUnsafe) {
        if (!optionsAsJsonUnsafe || !callback) {
            platform::log::nslog(std::string(Traits::initializeName) + " called with a null " +
                                 (!optionsAsJsonUnsafe ? "options" : "callback") + " pointer; the call is ignored");
            return;
        }
        const std::string optionsJson = platform::text::decodeUtf8Replacing(optionsAsJsonUnsafe);
        auto options = platform::json::decodeAs<kestrane_api::InitOptions>(optionsJson);
        if (!options) {
            platform::log::nslog(std::string(Traits::initializeName) + ": the options could not be read: " +
                                 options.error());
            return;
        }
        const std::string& bundlePath = platform::bundle::Bundle::main().bundlePath();
        Choice<Protocol> choice = Traits::chooseBackEnd(bundlePath, lastPathComponent(bundlePath));
        kestrane_api::InitOptions rewritten{choice.ownerApplicationName, options->currentTimestamp};

        // The forwarder keeps this call's context and callback; the host keeps both valid for good.
        kestrane_api::EventCallback forwarder = [context, callback](const std::string& eventJson) {
            Traits::beforeEvent(eventJson);
            const std::string copy = eventJson;  // NUL-terminated, freed once the callback has returned
            Traits::callHost(context, callback, copy.c_str());
        };
        choice.backEnd->initialize(kestrane::util::toJson(rewritten), std::move(forwarder));

        std::shared_ptr<Protocol> previous;
        {
            std::lock_guard lock(state().mutex);
            previous = std::exchange(state().libImpl, std::move(choice.backEnd));
        }
        // `previous` goes here, outside the lock; lists still queued hold it until they have run.
    }

    static void executeChecked(const char* commandsAsJsonUnsafe) {
        if (!commandsAsJsonUnsafe) {
            platform::log::print("executeCommands called with null pointer");
            return;
        }
        std::string commandsJson = platform::text::decodeUtf8Replacing(commandsAsJsonUnsafe);
        std::shared_ptr<Protocol> backEnd;
        platform::dispatch::SerialQueue* queue = nullptr;
        {
            std::lock_guard lock(state().mutex);
            backEnd = state().libImpl;
            if (backEnd) {
                if (!state().libCallsQueue) state().libCallsQueue.emplace("lib-calls");
                queue = &*state().libCallsQueue;
            }
        }
        if (!backEnd) {
            platform::log::print(Traits::notInitializedLine);
            return;
        }
        // The queue is never replaced once made, so its address stays good without the lock.
        queue->async([backEnd = std::move(backEnd), commandsJson = std::move(commandsJson)] {
            backEnd->executeCommands(commandsJson);
        });
    }
};

}  // namespace kestrane
