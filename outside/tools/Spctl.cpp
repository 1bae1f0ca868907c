// Stand-in for spctl, the signature assessment: "spctl --assess [--verbose] <application>".
//
// The application passes (status 0) only when its code seal (CodeSeal.h) was signed with the key of the
// installation's signing certificate (VX_SIGNING_CERT, through the installation settings, as the service
// finds it) and the bundle still matches the sealed manifest exactly. Anything else is rejected with
// status 3 and a line saying why; wrong usage gives status 2.
#include <string>
#include <vector>

#include "outside/tools/CodeSeal.h"
#include "platform/installation/InstallationSettings.h"
#include "platform/log/Log.h"

namespace {

namespace fs = std::filesystem;
using namespace outside::tools;
using platform::log::print;

constexpr int kRejected = 3;

int reject(const std::string& path, const std::string& why) {
    print(path + ": rejected (" + why + ")");
    return kRejected;
}

int assess(const std::string& path, bool verbose) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) return reject(path, "No such file or directory");
    const fs::path bundle(path);
    std::optional<std::string> manifestText = readFile(bundle / kManifestFile);
    std::optional<std::string> signature = readFile(bundle / kSignatureFile);
    if (!manifestText || !signature) return reject(path, "the code is not signed at all");

    std::string error;
    const std::string& certificate = platform::installation::settings().signingCertificate;
    if (!verify(*manifestText, *signature, certificate, &error)) return reject(path, error);
    std::optional<Manifest> manifest = parseManifest(*manifestText, &error);
    if (!manifest) return reject(path, error);
    std::optional<std::vector<std::string>> present = describeBundle(bundle, &error);
    if (!present) return reject(path, error);
    if (auto difference = firstDifference(manifest->entries, *present))
        return reject(path, "a sealed resource is missing or invalid: " + *difference);

    print(path + ": accepted");
    if (verbose) {
        print("source=vx code seal");
        print("origin=" + manifest->authority);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    bool assessing = false, verbose = false;
    std::vector<std::string> paths;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--assess" || a == "-a") {
            assessing = true;
        } else if (a == "--verbose" || a == "-v") {
            verbose = true;
        } else if ((a == "--type" || a == "-t") && i + 1 < args.size() && args[i + 1] == "execute") {
            ++i;
        } else if (!a.empty() && a[0] == '-') {
            paths.clear();
            assessing = false;
            break;
        } else {
            paths.push_back(a);
        }
    }
    if (!assessing || paths.size() != 1) {
        print("usage: spctl --assess [--verbose] [--type execute] <path>");
        return 2;
    }
    return assess(paths[0], verbose);
}
