// Stand-in for codesign, display only: "codesign --display --verbose=2 <application>" prints the details of
// the application's code seal (CodeSeal.h) and returns 0 for a sealed application, 1 otherwise. As with
// macOS's --display, nothing is verified here: that is spctl's work.
#include <string>
#include <vector>

#include "outside/tools/CodeSeal.h"
#include "platform/bundle/PropertyList.h"
#include "platform/log/Log.h"

namespace {

namespace fs = std::filesystem;
using namespace outside::tools;
using platform::log::print;

// Prints the seal's details from the manifest alone. It returns 1 when the path is missing, when
// the manifest or the signature file is absent, or when the manifest does not parse. The signature
// file is only checked for existence and is never read.
int display(const std::string& path, int verbosity) {
    std::error_code ec;
    // symlink_status counts a dangling symbolic link at the path as present rather than missing.
    if (!fs::exists(fs::symlink_status(path, ec))) {
        print(path + ": No such file or directory");
        return 1;
    }
    const fs::path bundle(path);
    std::optional<std::string> manifestText = readFile(bundle / kManifestFile);
    if (!manifestText || !fs::exists(bundle / kSignatureFile)) {
        print(path + ": code object is not signed at all");
        return 1;
    }
    std::string error;
    std::optional<Manifest> manifest = parseManifest(*manifestText, &error);
    if (!manifest) {
        print(path + ": invalid signature (" + error + ")");
        return 1;
    }
    std::string executable;
    // The Executable= line appears only when Info.plist can be read and CFBundleExecutable is a
    // text. Otherwise the line is left out and the display still succeeds.
    if (auto info = platform::bundle::PropertyList::readFile((bundle / "Contents/Info.plist").string()))
        if (const auto* name = (*info)["CFBundleExecutable"]; name && name->text())
            executable = (bundle / "Contents/MacOS" / *name->text()).string();

    if (!executable.empty()) print("Executable=" + executable);
    print("Identifier=" + manifest->identifier);
    print("Format=app bundle");
    // From level 2 on (or -v given twice), the size, entry count, digest, signer and time lines
    // follow. CDHash is the SHA-256 of the manifest text as read, so any changed byte in it
    // changes that value.
    if (verbosity >= 2) {
        print("CodeDirectory v=1 size=" + std::to_string(manifestText->size()) +
              " hashes=" + std::to_string(manifest->entries.size()));
        print("Hash type=sha256 size=32");
        print("CDHash=" + sha256Hex(*manifestText));
        print("Authority=" + manifest->authority);
        print("Signed Time=" + manifest->signedAt);
    }
    print("Sealed Resources version=1 files=" + std::to_string(manifest->sealedFiles()));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    bool displaying = false;
    int verbosity = 0;
    std::vector<std::string> paths;
    for (const std::string& a : args) {
        if (a == "--display" || a == "-d") {
            displaying = true;
        } else if (a == "--verbose" || a == "-v") {
            ++verbosity;
        } else if (a.rfind("--verbose=", 0) == 0) {
            // Reads the digits after the ten characters of "--verbose=". atoi gives 0 when there
            // are none, so "--verbose=" alone sets the level back to 0.
            verbosity = std::atoi(a.c_str() + 10);
        } else if (!a.empty() && a[0] == '-') {
            displaying = false;
            break;
        } else {
            paths.push_back(a);
        }
    }
    // Exactly one path is accepted; none or several print the usage and give 1.
    if (!displaying || paths.size() != 1) {
        print("usage: codesign --display [--verbose[=level]] <path>");
        return 1;
    }
    return display(paths[0], verbosity);
}
