// Seals an application bundle for the spctl and codesign stand-ins, for tests and releases:
//   vx-sign <application> <private key PEM> <certificate PEM>
// Writes Contents/_CodeSignature/CodeResources and CodeSignature (CodeSeal.h), replacing any earlier seal.
// The identifier is the bundle's CFBundleIdentifier, the authority the certificate's subject.
#include <ctime>
#include <string>
#include <vector>

#include "outside/tools/CodeSeal.h"
#include "platform/bundle/Bundle.h"
#include "platform/log/Log.h"

namespace {

namespace fs = std::filesystem;
using namespace outside::tools;
using platform::log::print;

// Prints the reason with the tool's prefix and gives exit status 1; a wrong argument count exits
// with 2 instead, and success with 0.
int fail(const std::string& why) {
    print("vx-sign: " + why);
    return 1;
}

// Builds the seal time as UTC in the form YYYY-MM-DDTHH:MM:SSZ, which is 20 characters and fits
// the 32-byte buffer with its terminator; gmtime_r avoids the shared static result of gmtime.
std::string nowUtc() {
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return buffer;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        print("usage: vx-sign <application> <private key PEM> <certificate PEM>");
        return 2;
    }
    const fs::path bundle(argv[1]);
    std::string error;
    std::optional<platform::bundle::Bundle> app = platform::bundle::Bundle::at(bundle.string());
    if (!app || !app->infoDictionary()) return fail(bundle.string() + ": Contents/Info.plist is missing or not a property list");
    std::optional<std::string> identifier = app->bundleIdentifier();
    if (!identifier || identifier->empty()) return fail(bundle.string() + ": no CFBundleIdentifier in Info.plist");

    std::error_code ec;
    // The old seal is removed before the bundle is described, so its files are not listed among
    // the new entries; a missing folder is not an error here.
    fs::remove_all(bundle / kSealFolder, ec);
    std::optional<std::vector<std::string>> entries = describeBundle(bundle, &error);
    if (!entries) return fail(bundle.string() + ": " + error);

    std::optional<std::string> authority = certificateSubject(argv[3], &error);
    if (!authority) return fail(error);
    Manifest manifest{*identifier, *authority, nowUtc(), std::move(*entries)};
    // The same text is signed and written as the manifest, so the signature covers exactly the
    // bytes on disk.
    const std::string text = manifest.text();
    std::optional<Signer> signer = sign(text, argv[2], argv[3], &error);
    if (!signer) return fail(error);

    fs::create_directories(bundle / kSealFolder, ec);
    if (ec) return fail("cannot create " + (bundle / kSealFolder).string() + ": " + ec.message());
    // The manifest is written first; if it fails, the signature is not attempted and `error` holds
    // the reason.
    if (!writeFileAtomically(bundle / kManifestFile, text, &error) ||
        !writeFileAtomically(bundle / kSignatureFile, signer->signature, &error))
        return fail(error);
    print(bundle.string() + ": signed " + *identifier + " by " + signer->authority);
    return 0;
}
