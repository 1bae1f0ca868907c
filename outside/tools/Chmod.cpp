// Stand-in for chmod that speaks macOS's access-control entries: "chmod +a '<entry>' <path>..." with an
// entry "group:<name> allow <rights>" or "user:<name> allow <rights>" becomes a POSIX ACL entry (setfacl,
// from Debian's acl package) for that group or user; the group "admin" is the machine's administrators'
// group (the installation setting VX_ADMINISTRATORS_GROUP, "sudo" by default) and "wheel" is group 0.
// Every other use goes to Linux's chmod unchanged.
//
// Rights: read and list give r; write, append, add_file, add_subdirectory and delete_child give w; execute
// and search give x; the attribute and security rights need nothing of their own on Linux, and "delete" is
// the folder above's matter there. As macOS consults the mode after the entries, a member also keeps what
// the mode gives others. file_inherit and directory_inherit make it a default entry too, so that what is
// made inside inherits it (Linux makes no difference between files and folders there); only_inherit gives
// the default entry alone. "deny" entries and other rights are refused with a line and status 1.
#include <sys/stat.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "outside/tools/LinuxProgram.h"
#include "platform/installation/InstallationSettings.h"
#include "platform/task/ChildProcess.h"

namespace {

struct Entry {
    char kind = 'g';  // 'g' or 'u'
    std::string name;
    mode_t rights = 0;  // of S_IROTH, S_IWOTH, S_IXOTH
    bool inherited = false;
    bool onlyInherited = false;
};

int refuse(const std::string& why) {
    std::fprintf(stderr, "chmod: %s\n", why.c_str());
    return 1;
}

// Reads "group:admin allow read,write"; an empty kind on failure, with `why`.
bool parse(const std::string& text, Entry& entry, std::string& why) {
    std::istringstream in(text);
    std::string who, verb, rights, rest;
    in >> who >> verb >> rights;
    if (!(in >> rest).fail() || who.empty() || rights.empty()) {
        why = "cannot read the access entry \"" + text + "\"";
        return false;
    }
    const std::size_t colon = who.find(':');
    const std::string kind = colon == std::string::npos ? "" : who.substr(0, colon);
    entry.name = colon == std::string::npos ? "" : who.substr(colon + 1);
    if ((kind != "group" && kind != "user") || entry.name.empty()) {
        why = "the access entry \"" + text + "\" names neither \"group:<name>\" nor \"user:<name>\"";
        return false;
    }
    entry.kind = kind == "group" ? 'g' : 'u';
    if (verb != "allow") {
        why = "only \"allow\" entries are supported: \"" + text + "\"";
        return false;
    }
    std::istringstream list(rights);
    for (std::string right; std::getline(list, right, ',');) {
        if (right == "read" || right == "list") {
            entry.rights |= S_IROTH;
        } else if (right == "write" || right == "append" || right == "add_file" || right == "add_subdirectory" ||
                   right == "delete_child") {
            entry.rights |= S_IWOTH;
        } else if (right == "execute" || right == "search") {
            entry.rights |= S_IXOTH;
        } else if (right == "file_inherit" || right == "directory_inherit") {
            entry.inherited = true;
        } else if (right == "only_inherit") {
            entry.inherited = entry.onlyInherited = true;
        } else if (right != "delete" && right != "readattr" && right != "writeattr" && right != "readextattr" &&
                   right != "writeextattr" && right != "readsecurity" && right != "limit_inherit") {
            why = "unsupported right \"" + right + "\" in \"" + text + "\"";
            return false;
        }
    }
    return true;
}

std::string letters(mode_t rights) {
    std::string out = "---";
    if (rights & S_IROTH) out[0] = 'r';
    if (rights & S_IWOTH) out[1] = 'w';
    if (rights & S_IXOTH) out[2] = 'x';
    return out;
}

int addEntry(const std::string& text, const std::vector<std::string>& paths) {
    Entry entry;
    std::string why;
    if (!parse(text, entry, why)) return refuse(why);
    if (entry.kind == 'g' && entry.name == "admin") entry.name = platform::installation::settings().administratorsGroup;
    if (entry.kind == 'g' && entry.name == "wheel") entry.name.assign(1, '0');
    int status = 0;
    for (const std::string& path : paths) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
            std::fprintf(stderr, "chmod: %s: No such file or directory\n", path.c_str());
            status = 1;
            continue;
        }
        std::string spec;
        spec += entry.kind;
        spec += ':';
        spec += entry.name;
        spec += ':';
        spec += letters(entry.rights | (st.st_mode & S_IRWXO));
        std::string specs;
        if (!entry.onlyInherited) specs = spec;
        if (entry.inherited && S_ISDIR(st.st_mode)) {
            if (!specs.empty()) specs += ',';
            specs += "d:";
            specs += spec;
        }
        if (specs.empty()) continue;
        auto result = platform::task::run("/bin/setfacl", {"-m", specs, path}, platform::task::Output::inherited,
                                          platform::task::Lookup::asGiven);
        if (result.status != 0) status = result.status;
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && std::string(argv[1]) == "+a") return addEntry(argv[2], std::vector<std::string>(argv + 3, argv + argc));
    outside::tools::execLinuxProgram("chmod", argv);
    return 127;
}
