// libFuzzer target for the scan engine's signature file, as an update or a damaged disk may leave it. A file
// that parses must give the same table when its entries are written out again; one that does not must name
// a line of it and a reason.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz/targets/FuzzCheck.h"
#include "outside/scan-engine/SignatureFile.h"

namespace {

using namespace outside::scan_engine;
constexpr std::string_view kTarget = "fuzz_signatureFile";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = parseSignatures(text);
    if (auto* error = std::get_if<SignatureError>(&parsed)) {
        long lines = 1 + std::count(text.begin(), text.end(), '\n');
        vx::fuzz::check(error->line >= 1 && error->line <= lines, kTarget, "an error names no line of the file");
        vx::fuzz::check(!error->reason.empty(), kTarget, "an error gives no reason");
        return 0;
    }
    const SignatureTable& table = std::get<SignatureTable>(parsed);
    std::string written;
    for (const auto& [digest, entry] : table) {
        Digest back;
        vx::fuzz::check(parseDigest(digestHex(digest), back) && back == digest, kTarget, "a digest does not read back");
        written += digestHex(digest) + " " + std::to_string(entry.scanStatus) + "\t" + std::to_string(entry.threatType);
        if (!entry.threatName.empty()) written += " " + entry.threatName;
        written += "\n";
    }
    auto again = parseSignatures(written);
    vx::fuzz::check(std::holds_alternative<SignatureTable>(again), kTarget, "written entries do not parse");
    const SignatureTable& reread = std::get<SignatureTable>(again);
    vx::fuzz::check(reread.size() == table.size(), kTarget, "written entries give another number of entries");
    for (const auto& [digest, entry] : table) {
        auto it = reread.find(digest);
        vx::fuzz::check(it != reread.end() && it->second.scanStatus == entry.scanStatus &&
                            it->second.threatType == entry.threatType && it->second.threatName == entry.threatName,
                        kTarget, "a written entry reads back otherwise");
    }
    return 0;
}
