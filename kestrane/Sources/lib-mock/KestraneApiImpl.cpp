/*
 * Binds the content-filter commands to MockApiBase: each one logs its line, may edit the shared
 * state record under the base's lock, and may send the state event. initialState and blockedEvent
 * supply the starting record and the blocked-page event used by each tick. setWhitelistedDomains
 * changes nothing and sends nothing, while updateTo sends the state unchanged.
 */
#include "kestrane/Sources/lib-mock/KestraneApiImpl.h"

#include <filesystem>
#include <system_error>

namespace kestrane::lib_mock {

using kestrane_api::EventOnStateChange;

KestraneMock::State KestraneMock::initialState() {
    std::error_code ec;
    // The non-throwing overload yields an empty path on failure, so the data store path then
    // becomes "/run/app-data".
    std::string workingFolder = std::filesystem::current_path(ec).string();  // empty when it cannot be had
    return EventOnStateChange(workingFolder + "/run/app-data", {}, false, false);
}

std::string KestraneMock::blockedEvent(const State& state) {
    return kestrane::util::toJson(kestrane_api::EventOnBlockedContent(kBlockedUrl, state.payload.blockedCategories));
}

void KestraneApiImpl::initialize(const kestrane_api::InitOptions&, kestrane_api::EventCallback callback) {
    initializeMock(std::move(callback));
}

void KestraneApiImpl::activateNativeService() { activateMock(); }

void KestraneApiImpl::setBlockedCategories(const std::vector<std::string>& categories) {
    // Capturing by reference holds because command applies the change before it returns.
    command("Mock setBlockedCategories!", [&](State& s) { s.payload.blockedCategories = categories; }, true);
}

void KestraneApiImpl::setWhitelistedDomains(const std::vector<std::string>&) {
    command("Mock setWhitelistedDomains!", nullptr, false);
}

void KestraneApiImpl::startFiltering() {
    command("Mock startFiltering!", [](State& s) { s.payload.isFiltering = true; }, true);
}

void KestraneApiImpl::stopFiltering() {
    command("Mock stopFiltering!", [](State& s) { s.payload.isFiltering = false; }, true);
}

void KestraneApiImpl::updateTo(const std::string&) { command("Mock updateTo!", nullptr, true); }

}  // namespace kestrane::lib_mock
