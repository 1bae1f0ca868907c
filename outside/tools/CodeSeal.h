// The code seal of an application bundle, which the stand-ins for spctl and codesign read and vx-sign
// writes. It takes the place of a macOS code signature: a manifest of everything in the bundle, signed
// with the installation's signing key.
//
// Contents/_CodeSignature/CodeResources, the manifest, is text:
//   vx-code-seal 1
//   identifier <CFBundleIdentifier>
//   authority <subject of the signing certificate>
//   signed <UTC time of signing>
//   folder <path>
//   file <sha256 of the contents> <path>
//   exec <sha256 of the contents> <path>       (a file with its owner's execute bit)
//   link <target> <path>                       (a symbolic link, not followed)
// with one entry for everything below the bundle folder except Contents/_CodeSignature, sorted by path;
// paths are relative to the bundle, and every token has its bytes outside "!".."~" and "%" written as %XX.
// Contents/_CodeSignature/CodeSignature holds the signature (SHA-256, the key's own scheme) over the
// manifest's bytes. So a file added, removed, changed, made executable, or a link pointed elsewhere no longer
// matches the manifest, and a manifest changed to match no longer matches its signature.
//
// Pure functions over the file system; safe from any thread. OpenSSL's libcrypto underneath.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace outside::tools {

inline constexpr std::string_view kSealFolder = "Contents/_CodeSignature";
inline constexpr std::string_view kManifestFile = "Contents/_CodeSignature/CodeResources";
inline constexpr std::string_view kSignatureFile = "Contents/_CodeSignature/CodeSignature";

struct Manifest {
    std::string identifier;
    std::string authority;
    std::string signedAt;
    std::vector<std::string> entries;  // the entry lines, in path order

    std::string text() const;
    // Files, executables and links: what a macOS seal calls sealed resources.
    size_t sealedFiles() const;
};

// The entry lines for the bundle as it is now; nullopt, with the reason, when it holds something that
// cannot be sealed (a device, a socket, a pipe) or cannot be read.
std::optional<std::vector<std::string>> describeBundle(const std::filesystem::path& bundle, std::string* error);

std::optional<Manifest> parseManifest(std::string_view text, std::string* error);

// The first difference between the sealed entries and the present ones, in words; nullopt when they match.
std::optional<std::string> firstDifference(const std::vector<std::string>& sealed,
                                           const std::vector<std::string>& present);

std::string sha256Hex(std::string_view bytes);
std::string escapeToken(std::string_view raw);
std::string unescapeToken(std::string_view token);

// Signing with a PEM private key; checks that the key belongs to the PEM certificate and gives the
// certificate's subject as the authority.
struct Signer {
    std::string authority;
    std::string signature;
};
std::optional<Signer> sign(std::string_view data, const std::string& privateKeyFile,
                           const std::string& certificateFile, std::string* error);

// The certificate's subject, as the seal names its authority.
std::optional<std::string> certificateSubject(const std::string& certificateFile, std::string* error);

// True when the signature over the data was made with the key of the PEM certificate.
bool verify(std::string_view data, std::string_view signature, const std::string& certificateFile,
            std::string* error);

std::optional<std::string> readFile(const std::filesystem::path& path);
// Writes through a temporary file and a rename, so a reader never sees half a file.
bool writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, std::string* error);

}  // namespace outside::tools
