/*
 * Checks resolvedPathComponents against a temporary tree that holds an absolute link, a relative
 * link and a loop of two links, comparing the components joined back into one string.
 */
#include "platform/files/ResolvedPath.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/testing/TemporaryFolder.h"

namespace platform::files {
namespace {

namespace fs = std::filesystem;

// The path's components joined again.
std::string resolved(const std::string& path) {
    std::string out;
    // No separator follows the leading "/": ["/", "a", "b"] joins to "/a/b", and ["/"] to "/".
    for (const std::string& part : resolvedPathComponents(path)) out += (out.empty() || out == "/" ? "" : "/") + part;
    return out;
}

TEST(ResolvedPath, TheLinksOfThePartThatExistsAreResolvedAndTheRestStaysAsWritten) {
    platform::testing::TemporaryFolder temporary("vx-resolved-path");
    // canonical removes any link in the temporary folder's own path, so the expected results are
    // written in resolved form.
    const std::string top = fs::canonical(temporary.path()).string();
    fs::create_directories(top + "/real/inside");
    fs::create_directory_symlink(top + "/real", top + "/absolute");
    fs::create_directory_symlink("real/inside", top + "/relative");
    fs::create_symlink("loop-b", top + "/loop-a");
    fs::create_symlink("loop-a", top + "/loop-b");
    const struct {
        std::string path;
        std::string resolved;
    } cases[] = {
        {"/", "/"},
        {"//a/./b//c/../d/", "/a/b/d"},
        {top + "/real/inside", top + "/real/inside"},
        {top + "/absolute/inside/missing/..", top + "/real/inside"},
        {top + "/absolute/missing/x", top + "/real/missing/x"},
        {top + "/relative/x", top + "/real/inside/x"},
        {top + "/relative/../x", top + "/x"},
    };
    // ".." is taken out lexically before links are resolved, so absolute/inside/missing/.. becomes
    // absolute/inside, and relative/../x becomes top/x rather than real/x.
    for (const auto& c : cases) EXPECT_EQ(resolved(c.path), c.resolved) << c.path;
    // A loop of links ends, at one of its links.
    const std::string looped = resolved(top + "/loop-a/x");
    // After 40 links the path is left as it was reached, which may name either link of the loop.
    EXPECT_TRUE(looped == top + "/loop-a/x" || looped == top + "/loop-b/x") << looped;
}

}  // namespace
}  // namespace platform::files
