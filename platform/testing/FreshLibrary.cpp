/*
 * Copies the library under a new name into one folder shared by all calls, then dlopens the copy.
 */
#include "platform/testing/FreshLibrary.h"

#include <dlfcn.h>

#include <atomic>
#include <filesystem>
#include <system_error>

#include "platform/testing/TemporaryFolder.h"

namespace platform::testing {

void* openFreshLibrary(const std::string& path, std::string* why) {
    static TemporaryFolder copies("vx-fresh-libraries");
    static std::atomic<unsigned> next{0};
    // The counter prefix keeps every name distinct, even across threads: two calls for libx.so
    // give 0-libx.so and 1-libx.so.
    const std::string copy = copies / (std::to_string(next++) + "-" + std::filesystem::path(path).filename().string());
    std::error_code error;
    std::filesystem::copy_file(path, copy, error);
    if (error) {
        if (why) *why = "cannot copy " + path + ": " + error.message();
        return nullptr;
    }
    void* handle = ::dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle && why) *why = ::dlerror();
    return handle;
}

}  // namespace platform::testing
