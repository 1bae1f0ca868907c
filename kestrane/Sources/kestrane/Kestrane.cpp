/*
 * Binds the shared host-library dispatch layer to the content-filter back ends and to the public
 * c_call. The back-end choice depends on where the host bundle lies and what it is named, and the
 * two module functions only forward to HostLibrary.
 */
#include "kestrane/Sources/kestrane/Kestrane.h"

#include "vx/kestrane.h"
#include "kestrane/Sources/lib-impl/KestraneApiImpl.h"
#include "kestrane/Sources/lib-mock/KestraneApiImpl.h"
#include "kestrane/Sources/util/ApplicationPaths.h"

namespace kestrane {

Choice<KestraneLibrary::Protocol> KestraneLibrary::chooseBackEnd(const std::string& bundlePath,
                                                                 const std::string& bundleName) {
    constexpr std::string_view app = ".app";
    // Suffix test done by hand: "Host.app" has size 8, so the last four characters are compared
    // with ".app". A name shorter than four characters fails the size check before compare could
    // be reached.
    const bool endsWithApp =
        bundleName.size() >= app.size() && bundleName.compare(bundleName.size() - app.size(), app.size(), app) == 0;
    // Both conditions are needed: a ".app" bundle elsewhere, or a non-".app" bundle under the
    // applications folder, gets the mock.
    if (kestrane::util::isInAppplications(bundlePath) && endsWithApp)
        return {std::make_shared<lib_impl::KestraneImpl>(), ownerNameFromBundleName(bundleName)};
    return {std::make_shared<lib_mock::KestraneImpl>(), std::nullopt};
}

// The text is valid only until this returns; HostLibrary frees its copy right after.
void KestraneLibrary::callHost(void* context, HostCallback callback, const char* text) { c_call(context, callback, text); }

void initialize(void* context, HostCallback callback, const char* optionsAsJsonUnsafe) {
    HostLibrary<KestraneLibrary>::initialize(context, callback, optionsAsJsonUnsafe);
}

void executeCommands(const char* commandsAsJsonUnsafe) { HostLibrary<KestraneLibrary>::executeCommands(commandsAsJsonUnsafe); }

}  // namespace kestrane
