/*
 * Builds and checks code seals. describeBundle walks a bundle into sorted entry lines (kind,
 * digest or link target, escaped path). Manifest::text and parseManifest convert between those
 * lines and the manifest text, and firstDifference compares a sealed list against a present one by
 * path. sign and verify use OpenSSL EVP digest signing over the manifest bytes with a PEM key and
 * certificate. Entries are kept as their text lines and read back by their first and last space,
 * which works because escapeToken writes every space as %20.
 */
#include "outside/tools/CodeSeal.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>

namespace outside::tools {

namespace fs = std::filesystem;

namespace {

// Wraps an OpenSSL free function as a unique_ptr deleter, so every early return below releases its
// object.
template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using DigestContext = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;

// Reports the oldest queued OpenSSL error and then empties the queue, so a later call never
// reports a stale error.
std::string opensslError() {
    unsigned long code = ERR_get_error();
    if (code == 0) return "unknown error";
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    ERR_clear_error();
    return buffer;
}

// Lowercase, two digits per byte: {0x0f, 0xa0} gives "0fa0".
std::string hex(const unsigned char* bytes, size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0xf];
    }
    return out;
}

// Hashes the file in 64 KiB reads. The last, short read still has gcount() > 0 and is hashed.
// Normal end of file sets eof and fail but not bad, so only a real read error returns nullopt.
std::optional<std::string> fileDigest(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    DigestContext ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
    char buffer[65536];
    while (in) {
        in.read(buffer, sizeof buffer);
        if (in.gcount() > 0) EVP_DigestUpdate(ctx.get(), buffer, static_cast<size_t>(in.gcount()));
    }
    if (in.bad()) return std::nullopt;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &length);
    return hex(digest, length);
}

// Ed25519 and Ed448 sign the message itself; every other key type signs its SHA-256 digest.
const EVP_MD* digestFor(EVP_PKEY* key) {
    // EdDSA keys take a null digest, because they sign the whole message in one pass.
    int id = EVP_PKEY_get_base_id(key);
    return id == EVP_PKEY_ED25519 || id == EVP_PKEY_ED448 ? nullptr : EVP_sha256();
}

// error is written only on failure and must not be null.
Certificate readCertificate(const std::string& file, std::string* error) {
    std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>> bio(BIO_new_file(file.c_str(), "r"));
    if (!bio) {
        *error = "cannot read the certificate " + file;
        return nullptr;
    }
    Certificate cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) *error = "no PEM certificate in " + file + ": " + opensslError();
    return cert;
}

std::string subjectOf(X509* cert) {
    std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>> bio(BIO_new(BIO_s_mem()));
    // RFC 2253 form, but bytes from 0x80 up are not escaped, so UTF-8 names stay readable in the
    // authority line.
    X509_NAME_print_ex(bio.get(), X509_get_subject_name(cert), 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    // The memory BIO's data has no terminating NUL, so its length is used.
    return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

// The path is the last space-separated token for every kind, e.g. "folder Contents" and "file
// <digest> Contents/Info.plist".
std::string pathOfEntry(const std::string& line) {
    size_t blank = line.rfind(' ');
    return blank == std::string::npos ? line : unescapeToken(line.substr(blank + 1));
}

std::string kindOfEntry(const std::string& line) { return line.substr(0, line.find(' ')); }

// Splits on each single space and keeps empty tokens: "a  b" gives {"a", "", "b"} and "" gives
// {""}. A doubled or trailing space therefore changes the token count, and parseManifest refuses
// the line.
std::vector<std::string> tokens(std::string_view line) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= line.size()) {
        size_t blank = line.find(' ', start);
        if (blank == std::string_view::npos) blank = line.size();
        out.emplace_back(line.substr(start, blank - start));
        start = blank + 1;
    }
    return out;
}

}  // namespace

// Escapes every byte outside 0x21..0x7e, and '%', as %XX with uppercase digits: "my file%" becomes
// "my%20file%25".
std::string escapeToken(std::string_view raw) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : raw) {
        auto c = static_cast<unsigned char>(ch);
        if (c > 0x20 && c < 0x7f && c != '%') {
            out += ch;
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 0xf];
        }
    }
    if (out.empty()) out = "%";  // an empty token stays visible; "%" alone is never an escape
    return out;
}

// Reverses escapeToken. A '%' not followed by two hex digits is copied as it stands, and "%" alone
// gives an empty string.
std::string unescapeToken(std::string_view token) {
    if (token == "%") return {};
    std::string out;
    for (size_t i = 0; i < token.size(); ++i) {
        if (token[i] == '%' && i + 2 < token.size() && std::isxdigit(static_cast<unsigned char>(token[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(token[i + 2]))) {
            // stoi in base 16 accepts either case, so "%2f" and "%2F" both give '/'.
            out += static_cast<char>(std::stoi(std::string(token.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += token[i];
        }
    }
    return out;
}

std::string sha256Hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    return hex(digest, length);
}

// The magic line and the three header lines come in a fixed order, then the entries. Every line
// ends with '\n', as parseManifest requires.
std::string Manifest::text() const {
    std::string out = "vx-code-seal 1\n";
    out += "identifier " + escapeToken(identifier) + "\n";
    out += "authority " + escapeToken(authority) + "\n";
    out += "signed " + escapeToken(signedAt) + "\n";
    for (const std::string& e : entries) out += e + "\n";
    return out;
}

// Counts every entry whose kind is not "folder".
size_t Manifest::sealedFiles() const {
    return static_cast<size_t>(std::count_if(entries.begin(), entries.end(),
                                             [](const std::string& e) { return kindOfEntry(e) != "folder"; }));
}

// symlink_status is used so that a symbolic link to a folder is refused as the bundle itself.
std::optional<std::vector<std::string>> describeBundle(const fs::path& bundle, std::string* error) {
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(bundle, ec))) {
        *error = "not a bundle folder";
        return std::nullopt;
    }
    std::vector<std::pair<std::string, std::string>> byPath;
    // Without follow_directory_symlink, links to folders are recorded as links and never
    // descended.
    fs::recursive_directory_iterator it(bundle, fs::directory_options::none, ec), end;
    if (ec) {
        *error = "cannot read the bundle: " + ec.message();
        return std::nullopt;
    }
    // Each filesystem error breaks out of the loop, and the check after it reports the error.
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        const fs::path& p = it->path();
        std::string rel = p.lexically_relative(bundle).generic_string();
        // Only the exact seal folder is skipped, without entering it, so writing the seal never
        // changes the entries it seals.
        if (rel == kSealFolder) {
            it.disable_recursion_pending();
            continue;
        }
        fs::file_status st = fs::symlink_status(p, ec);
        if (ec) break;
        std::string line;
        if (fs::is_symlink(st)) {
            // The link's target as stored, neither resolved nor checked.
            line = "link " + escapeToken(fs::read_symlink(p, ec).string());
        } else if (fs::is_directory(st)) {
            line = "folder";
        } else if (fs::is_regular_file(st)) {
            std::optional<std::string> digest = fileDigest(p);
            if (!digest) {
                *error = "cannot read " + rel;
                return std::nullopt;
            }
            // Only the owner's execute bit separates exec from file; group and other bits are not
            // sealed.
            bool executable = (st.permissions() & fs::perms::owner_exec) != fs::perms::none;
            line = (executable ? "exec " : "file ") + *digest;
        } else {
            *error = "cannot seal " + rel + ": neither file, folder nor symbolic link";
            return std::nullopt;
        }
        // read_symlink may have set ec.
        if (ec) break;
        // The raw relative path is kept beside the line, so sorting orders by path bytes rather
        // than by the escaped text.
        byPath.emplace_back(rel, line + " " + escapeToken(rel));
    }
    if (ec) {
        *error = "cannot read the bundle: " + ec.message();
        return std::nullopt;
    }
    std::sort(byPath.begin(), byPath.end());
    std::vector<std::string> out;
    out.reserve(byPath.size());
    for (auto& [path, line] : byPath) out.push_back(std::move(line));
    return out;
}

// Every line, the last included, must end with '\n'. Empty text yields no lines and is refused as
// no seal. A manifest with the four header lines and no entries is accepted.
std::optional<Manifest> parseManifest(std::string_view text, std::string* error) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            *error = "the manifest does not end with a line feed";
            return std::nullopt;
        }
        lines.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    if (lines.size() < 4 || lines[0] != "vx-code-seal 1") {
        *error = "the manifest is not a vx code seal";
        return std::nullopt;
    }
    Manifest m;
    const std::pair<const char*, std::string*> header[] = {
        {"identifier", &m.identifier}, {"authority", &m.authority}, {"signed", &m.signedAt}};
    // The header lines must be identifier, authority and signed, in that order, each with exactly
    // one value token.
    for (size_t i = 0; i < 3; ++i) {
        std::vector<std::string> t = tokens(lines[i + 1]);
        if (t.size() != 2 || t[0] != header[i].first) {
            *error = std::string("the manifest has no ") + header[i].first + " line";
            return std::nullopt;
        }
        *header[i].second = unescapeToken(t[1]);
    }
    // Entries are checked only for kind and token count, not for hex digests. They are kept
    // verbatim, so firstDifference compares them byte for byte against describeBundle's lines.
    for (size_t i = 4; i < lines.size(); ++i) {
        std::vector<std::string> t = tokens(lines[i]);
        bool ok = (t.size() == 2 && t[0] == "folder") ||
                  (t.size() == 3 && (t[0] == "file" || t[0] == "exec" || t[0] == "link"));
        if (!ok) {
            *error = "the manifest has a malformed entry on line " + std::to_string(i + 1);
            return std::nullopt;
        }
        m.entries.push_back(lines[i]);
    }
    return m;
}

// Both lists are keyed by unescaped path and merged in path order, so the smallest differing path
// is reported. With sealed {"folder a", "file <d> b"} and present {"folder a"}, the result is
// "file removed: b".
std::optional<std::string> firstDifference(const std::vector<std::string>& sealed,
                                           const std::vector<std::string>& present) {
    std::map<std::string, std::string> before, now;
    for (const std::string& e : sealed) before[pathOfEntry(e)] = e;
    for (const std::string& e : present) now[pathOfEntry(e)] = e;
    auto b = before.begin();
    auto n = now.begin();
    while (b != before.end() || n != now.end()) {
        if (n == now.end() || (b != before.end() && b->first < n->first)) return "file removed: " + b->first;
        if (b == before.end() || n->first < b->first) return "file added: " + n->first;
        // Same path, different line. A changed kind, such as file to exec, is reported as "file
        // changed from file to exec: <path>"; a changed digest or link target is reported as
        // modified.
        if (b->second != n->second) {
            std::string was = kindOfEntry(b->second), is = kindOfEntry(n->second);
            if (was != is) return "file changed from " + was + " to " + is + ": " + b->first;
            return "file modified: " + b->first;
        }
        ++b;
        ++n;
    }
    return std::nullopt;
}

// Reads the certificate, then the key, and checks that they pair. EVP_DigestSign is called twice:
// first with no buffer to get the maximum length, then to sign. The signature is then cut to its
// real length, which can be shorter for ECDSA.
std::optional<Signer> sign(std::string_view data, const std::string& privateKeyFile,
                           const std::string& certificateFile, std::string* error) {
    Certificate cert = readCertificate(certificateFile, error);
    if (!cert) return std::nullopt;
    std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>> bio(BIO_new_file(privateKeyFile.c_str(), "r"));
    if (!bio) {
        *error = "cannot read the private key " + privateKeyFile;
        return std::nullopt;
    }
    Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!key) {
        *error = "no PEM private key in " + privateKeyFile + ": " + opensslError();
        return std::nullopt;
    }
    // Empties the error queue so this failure's reason does not appear in a later opensslError().
    if (X509_check_private_key(cert.get(), key.get()) != 1) {
        ERR_clear_error();
        *error = "the private key does not belong to the certificate";
        return std::nullopt;
    }
    DigestContext ctx(EVP_MD_CTX_new());
    size_t length = 0;
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, digestFor(key.get()), nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(data.data()),
                       data.size()) != 1) {
        *error = "cannot sign: " + opensslError();
        return std::nullopt;
    }
    std::string signature(length, '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
        *error = "cannot sign: " + opensslError();
        return std::nullopt;
    }
    signature.resize(length);
    return Signer{subjectOf(cert.get()), signature};
}

std::optional<std::string> certificateSubject(const std::string& certificateFile, std::string* error) {
    Certificate cert = readCertificate(certificateFile, error);
    if (!cert) return std::nullopt;
    return subjectOf(cert.get());
}

// The public key comes from the certificate, and the same digestFor rule as in sign picks the
// digest.
bool verify(std::string_view data, std::string_view signature, const std::string& certificateFile,
            std::string* error) {
    Certificate cert = readCertificate(certificateFile, error);
    if (!cert) return false;
    Key key(X509_get_pubkey(cert.get()));
    DigestContext ctx(EVP_MD_CTX_new());
    if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, digestFor(key.get()), nullptr, key.get()) != 1) {
        *error = "cannot use the certificate's key: " + opensslError();
        return false;
    }
    int ok = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                              reinterpret_cast<const unsigned char*>(data.data()), data.size());
    // The queue is emptied whatever the result. Both 0 (mismatch) and a negative error count as
    // not signed with the key.
    ERR_clear_error();
    if (ok != 1) {
        *error = "the seal was not signed with the installation's signing key";
        return false;
    }
    return true;
}

// The whole file as bytes; nullopt only when it cannot be opened.
std::optional<std::string> readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The temporary sits beside the target with the process id in its name, so the rename stays on one
// file system and two processes do not share a temporary.
bool writeFileAtomically(const fs::path& path, std::string_view bytes, std::string* error) {
    fs::path temporary = path;
    temporary += ".tmp-" + std::to_string(::getpid());
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Flushing before the state check catches buffered write errors. The stream closes at the
        // end of the block, before the rename.
        out.flush();
        if (!out) {
            *error = "cannot write " + path.string();
            std::error_code ignored;
            fs::remove(temporary, ignored);
            return false;
        }
    }
    std::error_code ec;
    fs::rename(temporary, path, ec);
    if (ec) {
        *error = "cannot write " + path.string() + ": " + ec.message();
        // The leftover temporary is removed after a failed rename.
        fs::remove(temporary, ec);
        return false;
    }
    return true;
}

}  // namespace outside::tools
