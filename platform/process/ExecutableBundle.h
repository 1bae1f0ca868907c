// Which bundle holds an executable: the rule that NSBundle uses to find the main bundle and that
// NSRunningApplication.bundleURL reports, written once for both (platform/bundle, platform/appkit). A macOS
// build asks NSBundle and NSRunningApplication instead.
//
// An executable belongs to the innermost bundle "X.app" or "X.systemextension" (X not empty) whose
// Contents/MacOS/ folder holds it, directly or in a folder below. Only the path's text is looked at, so the
// answer holds for a bundle that has since been removed. Safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::process {

// The bundle folder's path ("/Applications/Acme.app" for "/Applications/Acme.app/Contents/MacOS/Acme");
// nullopt when the path lies in no bundle.
std::optional<std::string> bundlePathOfExecutable(std::string_view executablePath);

}  // namespace platform::process
