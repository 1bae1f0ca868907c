/*
 * Turns the errors of activation, configuration, the connection and the launcher's own settings
 * into one LauncherError. Platform error objects keep their own code and description, and their
 * text is the form an NSError gives itself. The other alternatives get the description a Swift
 * enumeration error would show, with the case number as code. settingsError uses the fixed domain
 * "Wrenlow" and code 2.
 */
#include "kestrane/Sources/demo-wrenlow/LauncherError.h"

namespace demo_wrenlow {

namespace {

// As an NSError describes itself.
LauncherError errorObject(const std::string& domain, std::int64_t code, const std::string& description) {
    // For domain "D", code 5 and description "x", the text is: Error Domain=D Code=5 "x".
    return LauncherError{code, "Error Domain=" + domain + " Code=" + std::to_string(code) + " \"" + description + "\"",
                         description};
}

// A Swift enumeration's error seen as an error object: its case number is its code.
LauncherError swiftError(const std::string& type, std::int64_t caseNumber, const std::string& text) {
    return LauncherError{caseNumber, text,
                         "The operation couldn\u2019t be completed. (selvane_manager." + type + " error " +
                             std::to_string(caseNumber) + ".)"};
}

}  // namespace

LauncherError launcherError(const selvane_manager::SelvaneRequestError& error) {
    if (auto* system = std::get_if<platform::foundation::NSError>(&error))
        return errorObject(system->domain, system->code, system->description);
    const auto& unexpected = std::get<selvane_manager::UnexpectedSelvaneRequestResultError>(error);
    // The enumeration's underlying value becomes the code; describe() gives the text, and the
    // description names the type and that number.
    return swiftError("UnexpectedSelvaneRequestResultError", static_cast<std::int64_t>(unexpected.value),
                      selvane_manager::describe(unexpected));
}

LauncherError launcherError(const platform::foundation::NSError& error) {
    return errorObject(error.domain, error.code, error.description);
}

LauncherError launcherError(const selvane_manager::SelvaneRemoteError& error) {
    if (auto* xpc = std::get_if<platform::foundation::NSError>(&error)) return errorObject(xpc->domain, xpc->code, xpc->description);
    // Any alternative other than an XPC error object maps to case 0 of ConnectionFailureError,
    // with the text "ExtensionCrashed".
    return swiftError("ConnectionFailureError", 0, "ExtensionCrashed");
}

LauncherError settingsError(const std::string& description) { return errorObject("Wrenlow", 2, description); }

}  // namespace demo_wrenlow
