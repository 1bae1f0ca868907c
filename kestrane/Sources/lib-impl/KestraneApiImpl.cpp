/*
 * Implements the content-filter operations for the library's XPC back end. Initialise stores the
 * options and the callback, activateNativeService activates, and each other command is rebuilt as
 * its payload record, turned into a command and sent, paired with a text naming that payload.
 * Remote errors become short texts for reporting.
 */
#include "kestrane/Sources/lib-impl/KestraneApiImpl.h"

#include "kestrane/Sources/kestrane-api/Events.h"

namespace kestrane::lib_impl {

using namespace kestrane_api;

// An EventOnStateChange with an empty store path, no categories and both flags false, coded as
// JSON text.
std::string SelvaneBackEnd::allFalseState() { return kestrane::util::toJson(EventOnStateChange("", {}, false, false)); }

std::string SelvaneBackEnd::describe(const RemoteError& error) {
    // A connection failure is reported as "ExtensionCrashed"; any other error is taken as an
    // NSError and described by selvane_manager.
    if (std::holds_alternative<selvane_manager::ConnectionFailureError>(error)) return "ExtensionCrashed";
    return selvane_manager::describe(std::get<platform::foundation::NSError>(error));
}

// Nothing is sent here; the options and callback are only stored.
void KestraneApiImpl::initialize(const InitOptions& options, EventCallback callback) { store(options, std::move(callback)); }

void KestraneApiImpl::activateNativeService() { activate(); }

void KestraneApiImpl::setBlockedCategories(const std::vector<std::string>& categories) {
    // The categories are copied into the payload record, so the caller's vector is not kept.
    send(commandFrom(SetBlockedCategoriesPayload{categories}), "Extension executed SetBlockedCategoriesPayload");
}

void KestraneApiImpl::startFiltering() {
    // A data-free command: the record is empty and only its command name matters.
    send(commandFrom(StartFilteringPayload{}), "Extension executed StartFilteringPayload");
}

void KestraneApiImpl::stopFiltering() { send(commandFrom(StopFilteringPayload{}), "Extension executed StopFilteringPayload"); }

void KestraneApiImpl::updateTo(const std::string& updateFilePath) {
    // The path is sent as given; nothing here checks it.
    send(commandFrom(UpdateToPayload{updateFilePath}), "Extension executed UpdateToPayload");
}

void KestraneApiImpl::setWhitelistedDomains(const std::vector<std::string>& domains) {
    // The domains are copied into the record, as for the categories.
    send(commandFrom(SetWhitelistedDomainsPayload{domains}), "Extension executed SetWhitelistedDomainsPayload");
}

}  // namespace kestrane::lib_impl
