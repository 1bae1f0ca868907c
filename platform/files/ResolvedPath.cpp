/*
 * Resolves a path lexically and through symbolic links without opening it. The path is made
 * absolute from the working folder and split by standardComponents, which drops empty pieces and
 * "." and applies ".." lexically. The resolving loop then lstats each prefix from the top. At the
 * first link it splices the target in place of that prefix, splits the result again, and starts
 * over from the top.
 */
#include "platform/files/ResolvedPath.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::files {

namespace {

// Splits into components, the first of an absolute path being "/", with "." and ".." and repeated separators
// taken out.
std::vector<std::string> standardComponents(const std::string& path) {
    std::vector<std::string> parts;
    size_t i = 0;
    while (i < path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        std::string piece = path.substr(i, j - i);
        if (piece == "..") {
            // ".." at the root stays at the root, so "/.." gives no components.
            if (!parts.empty()) parts.pop_back();
        } else if (!piece.empty() && piece != ".") {
            parts.push_back(piece);
        }
        // At the last piece `j` is path.size(), so `i` passes the end and the loop stops.
        i = j + 1;
    }
    return parts;
}

// `parts` holds no "/" entry, so each part gets its own leading separator: ["a","b"] with count 2
// gives "/a/b", and count 0 gives "/".
std::string joinAbsolute(const std::vector<std::string>& parts, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) out += "/" + parts[i];
    return out.empty() ? "/" : out;
}

}  // namespace

std::vector<std::string> resolvedPathComponents(std::string_view path) {
    std::string absolute(path);
    if (absolute.empty() || absolute.front() != '/') {
        char cwd[PATH_MAX];
        if (::getcwd(cwd, sizeof cwd)) absolute = std::string(cwd) + "/" + absolute;
    }
    std::vector<std::string> parts = standardComponents(absolute);
    // Each pass resolves the first link on the way and restarts from the top, for at most 40
    // passes; a pass that finds no link ends the loop.
    for (int hops = 0; hops < 40; ++hops) {
        bool changed = false;
        for (size_t i = 1; i <= parts.size(); ++i) {
            std::string prefix = joinAbsolute(parts, i);
            struct stat st {};
            // The first prefix that does not exist ends the pass, and it and every component after
            // it stay as written.
            if (::lstat(prefix.c_str(), &st) != 0) break;
            if (!S_ISLNK(st.st_mode)) continue;
            char target[PATH_MAX];
            ssize_t n = ::readlink(prefix.c_str(), target, sizeof target - 1);
            if (n < 0) break;
            std::string link(target, static_cast<size_t>(n));
            std::string rest;
            for (size_t k = i; k < parts.size(); ++k) rest += "/" + parts[k];
            // A relative target is taken from the folder holding the link: with /t/relative
            // pointing to "real/inside", the parts [t, relative, x] become /t/real/inside/x. ".."
            // in the spliced path is then applied lexically against the target's own parents.
            std::string base = link.front() == '/' ? link : joinAbsolute(parts, i - 1) + "/" + link;
            parts = standardComponents(base + rest);
            changed = true;
            break;
        }
        if (!changed) break;
    }
    // The leading "/" is added only now, after resolving.
    parts.insert(parts.begin(), "/");
    return parts;
}

}  // namespace platform::files
