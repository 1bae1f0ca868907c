// libFuzzer target for a flow's host name from its bytes: extractString() and isHostname() on any input,
// aborting when a found name breaks what every found name must be, or when the block-wise scanner and the
// byte-by-byte rules disagree. libFuzzer hands each input in a buffer of its exact size, so AddressSanitizer
// sees any read past it.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "kestrane/Sources/util/HostnameExtraction.h"
#include "kestrane/Tests/util-tests/ReferenceScanner.h"
#include "platform/log/Log.h"
#include "platform/netext/NEFilterSocketFlow.h"

namespace {

using kestrane::util::extractHostnameAndUrl;
using kestrane::util::extractString;
using kestrane::util::HostnameAndUrl;
using kestrane::util::isHostname;

[[noreturn]] void violated(std::string_view what, std::string_view name) {
    platform::log::nslog("fuzz_extractString: " + std::string(what) + ": \"" + std::string(name) + "\"");
    std::abort();
}

bool isNameByte(std::uint8_t b) { return (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || b == '-' || b == '_'; }

// The name stands in the bytes after the skipped two, starting the candidate, each dot one separator byte,
// with two separators after it.
bool standsInTheBytes(std::string_view name, std::span<const std::uint8_t> bytes) {
    for (size_t p = 2; p + name.size() + 2 <= bytes.size(); ++p) {
        if (p > 2 && isNameByte(bytes[p - 1])) continue;
        bool same = true;
        for (size_t i = 0; same && i < name.size(); ++i)
            same = name[i] == '.' ? !isNameByte(bytes[p + i]) : bytes[p + i] == static_cast<std::uint8_t>(name[i]);
        if (same && !isNameByte(bytes[p + name.size()]) && !isNameByte(bytes[p + name.size() + 1])) return true;
    }
    return false;
}

void checkFoundName(const std::string& name, std::span<const std::uint8_t> bytes) {
    if (name.size() < 5) violated("shorter than five", name);
    if (name.front() == '.' || name.back() == '.') violated("begins or ends with a dot", name);
    if (name.find("..") != std::string::npos) violated("two dots in a row", name);
    for (char c : name)
        if (c != '.' && !isNameByte(static_cast<std::uint8_t>(c))) violated("not a name byte", name);
    if (!isHostname(name)) violated("refused by isHostname", name);
    if (!standsInTheBytes(name, bytes)) violated("not found in the bytes as scanned", name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    std::span<const std::uint8_t> bytes(data, size);
    std::string_view text(reinterpret_cast<const char*>(data), size);

    std::optional<std::string> found = extractString(bytes);
    if (found != kestrane::util::referenceExtractString(bytes))
        violated("differs from the byte-by-byte rules", found.value_or("(none)"));
    if (found) checkFoundName(*found, bytes);

    (void)isHostname(text);

    // Whatever a flow that is no socket flow carries, its name comes from its bytes alone.
    platform::netext::NEFilterFlow flow(platform::netext::URL::fromString(text));
    if (extractHostnameAndUrl(flow, bytes, false) != HostnameAndUrl(found.value_or(""), std::nullopt))
        violated("a flow's name is not its bytes' name", found.value_or("(none)"));

    // The input as a socket flow's URL: a URL with a host names the flow.
    auto url = platform::netext::URL::fromString(text);
    if (url && url->host()) {
        platform::netext::NEFilterSocketFlow socketFlow(url);
        if (extractHostnameAndUrl(socketFlow, bytes, false) != HostnameAndUrl(*url->host(), std::string(text)))
            violated("a socket flow's URL does not name it", text);
    }
    return 0;
}
