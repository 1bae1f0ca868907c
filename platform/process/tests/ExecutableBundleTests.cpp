/*
 * Checks bundlePathOfExecutable against a table. It covers the innermost bundle winning, a nested
 * Contents/MacOS under a folder that is no bundle falling back to the outer bundle, relative
 * paths, names that are only an extension, a look-alike extension, a trailing slash and the empty
 * path.
 */
#include "platform/process/ExecutableBundle.h"

#include <gtest/gtest.h>

namespace platform::process {
namespace {

TEST(ExecutableBundle, AnExecutableBelongsToTheInnermostBundleThatHoldsItInContentsMacOS) {
    const struct {
        const char* executable;
        std::optional<std::string> bundle;
    } cases[] = {
        {"/Applications/Acme.app/Contents/MacOS/Acme", "/Applications/Acme.app"},
        {"/x/com.example.selvane.systemextension/Contents/MacOS/Selvane", "/x/com.example.selvane.systemextension"},
        {"/r/Applications/Acme Two.app/Contents/MacOS/sub/tool", "/r/Applications/Acme Two.app"},
        {"/A/Acme.app/Contents/Helpers/Inner.app/Contents/MacOS/Inner", "/A/Acme.app/Contents/Helpers/Inner.app"},
        {"/A/Acme.app/Contents/MacOS/Plugins/Plain/Contents/MacOS/x", "/A/Acme.app"},
        {"Acme.app/Contents/MacOS/Acme", "Acme.app"},
        {"/usr/bin/tool", std::nullopt},
        {"/x/Acme/Contents/MacOS/Acme", std::nullopt},
        {"/x/Acme.app/Contents/Resources/Acme", std::nullopt},
        {"/x/Acme.app/MacOS/Acme", std::nullopt},
        {"/A/Acme.app/Contents/MacOS/", std::nullopt},
        {"/A/.app/Contents/MacOS/x", std::nullopt},
        {"/A/.systemextension/Contents/MacOS/x", std::nullopt},
        {"/A/Acme.apps/Contents/MacOS/x", std::nullopt},
        {"/Contents/MacOS/x", std::nullopt},
        {"", std::nullopt},
    };
    // Streaming the executable names the failing row, since all rows share one assertion.
    for (const auto& c : cases) EXPECT_EQ(bundlePathOfExecutable(c.executable), c.bundle) << c.executable;
}

}  // namespace
}  // namespace platform::process
