/*
 * Reads the installation's settings from a variable lookup into a Settings value. Each setting has
 * a small reader that stores an acceptable value, or logs one line and keeps the default; the peer
 * lists instead fall back to allowing nobody. fromEnvironment runs the readers in a fixed order
 * and then fills the path defaults under the system root, so VX_SYSTEM_ROOT must be settled before
 * those defaults are composed. settings() runs fromEnvironment once over getenv, through a
 * function-local static. It also copies the process's VX_ and desktop-session variables from
 * environ. The text checks (isGroupName, isGuidText and the others) are used both by the readers
 * and by other callers.
 */
#include "platform/installation/InstallationSettings.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <system_error>

#include "platform/log/Log.h"

namespace platform::installation {

namespace {

// An unset variable leaves the flag as it is. Matching is exact and case-sensitive, so "TRUE" is
// logged and ignored, while an empty value counts as false.
void readFlag(const std::optional<std::string>& value, std::string_view name, bool& flag) {
    if (!value) return;
    if (*value == "1" || *value == "true" || *value == "yes") {
        flag = true;
    } else if (*value == "0" || *value == "false" || *value == "no" || value->empty()) {
        flag = false;
    } else {
        log::nslog("Ignoring installation setting " + std::string(name) + ": not a flag: " + *value);
    }
}

// A label becomes one file name: anything that would name another folder is refused.
void readLabel(const std::optional<std::string>& value, std::string_view name, std::string& label) {
    if (!value) return;
    if (value->empty() || *value == "." || *value == ".." || value->find('/') != std::string::npos) {
        log::nslog("Ignoring installation setting " + std::string(name) + ": not usable as a launch label: \"" +
                   *value + "\"");
        return;
    }
    label = *value;
}

// A value that must pass a check before it replaces the default.
void readChecked(const std::optional<std::string>& value, std::string_view name, bool (*valid)(std::string_view),
                 std::string_view what, std::string& field) {
    // An unset or empty value keeps the default without a log line; only a non-empty value that
    // fails the check is logged.
    if (!value || value->empty()) return;
    if (valid(*value)) {
        field = *value;
    } else {
        log::nslog("Ignoring installation setting " + std::string(name) + ": not " + std::string(what) + ": " +
                   *value);
    }
}

// A positive whole number (a count).
void readCount(const std::optional<std::string>& value, std::string_view name, std::size_t& count) {
    if (!value || value->empty()) return;
    std::size_t parsed = 0;
    // from_chars takes no sign, space or "+" for an unsigned type and reports overflow as an
    // error. The end check refuses trailing text such as "30s". Zero is refused as well, so "0",
    // "-5", "30s" and "99999999999999999999999" all keep the count.
    auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), parsed);
    if (error != std::errc() || end != value->data() + value->size() || parsed == 0) {
        log::nslog("Ignoring installation setting " + std::string(name) + ": not a positive whole number: " + *value);
        return;
    }
    count = parsed;
}

// The user named, looked up now. A name that is no user leaves root alone, so that a typing error never
// opens the flow source to someone else.
void readFlowSourceUser(const std::optional<std::string>& value, std::string& name, std::optional<std::uint32_t>& id) {
    // Name and id are set together, and only after the user is found. Any refusal leaves both
    // untouched, which means root alone.
    if (!value || value->empty()) return;
    const std::string instead = "\"; only root may feed flows";
    // User names follow the rules of group names; anything else (digits alone, "/", control bytes) is refused
    // before it reaches the user database.
    if (!isGroupName(*value)) {
        log::nslog("Ignoring installation setting VX_FLOW_SOURCE_USER: not a user name: \"" + *value + instead);
        return;
    }
    passwd entry{};
    passwd* found = nullptr;
    // getpwnam_r returns ERANGE when the buffer is too small. The buffer doubles from 4096 bytes
    // (8192, 16384, ...) until the lookup fits or the buffer reaches 1 MiB. A lookup still failing
    // at that size ends with error ERANGE and is logged as no such user.
    std::vector<char> buffer(4096);
    int error;
    while ((error = ::getpwnam_r(value->c_str(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    // A zero error with a null result means the database has no such user; a non-zero error means
    // the lookup itself failed. Both are treated the same.
    if (error != 0 || !found) {
        log::nslog("Ignoring installation setting VX_FLOW_SOURCE_USER: no user is named \"" + *value + instead);
        return;
    }
    name = *value;
    id = found->pw_uid;
}

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool isUnreserved(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// At most five digits, so the value cannot overflow unsigned. Leading zeros pass: "08443" is port
// 8443, while "0" and "65536" are refused.
bool isPort(std::string_view port) {
    if (port.empty() || port.size() > 5) return false;
    unsigned value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value > 0 && value <= 65535;
}

// Why a path that a setting names cannot be used as a folder (or, with `file`, as a readable file); empty
// when it can.
std::string pathProblem(const std::string& path, bool file) {
    // stat follows symbolic links, so a link to a folder counts as a folder. errno is read right
    // after the failing call, before anything else can change it.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return errno == ENOENT ? "it does not exist" : std::error_code(errno, std::system_category()).message();
    if (file) {
        if (S_ISDIR(st.st_mode)) return "it is a folder";
        if (!S_ISREG(st.st_mode)) return "it is not a regular file";
        // access checks with the process's real user and group ids, not the effective ones.
        if (::access(path.c_str(), R_OK) != 0) return "it cannot be read";
    } else if (!S_ISDIR(st.st_mode)) {
        return "it is not a folder";
    }
    return {};
}

// Logs a path that a setting names and that cannot be used now; the value stays, since the path may appear.
void notePath(const std::optional<std::string>& value, std::string_view name, bool file, std::string_view meanwhile) {
    // Only logs: the caller has already stored the path, and it is kept whatever this finds.
    if (!value || value->empty()) return;
    std::string problem = pathProblem(*value, file);
    if (problem.empty()) return;
    log::nslog("Installation setting " + std::string(name) + " names no usable " + (file ? "file" : "folder") +
               " \"" + *value + "\" (" + problem + "): " + std::string(meanwhile));
}

// A text setting that must pass a check, else keeps its default and says what is used instead.
void readOrKeepDefault(const std::optional<std::string>& value, std::string_view name, bool (*valid)(std::string_view),
                       std::string_view what, std::string_view instead, std::string& field) {
    if (!value || value->empty()) return;
    if (valid(*value)) {
        field = *value;
        return;
    }
    log::nslog("Ignoring installation setting " + std::string(name) + ": " + std::string(what) + ": \"" + *value +
               "\"; " + std::string(instead));
}

// Splits on the separator, dropping empty items.
std::vector<std::string_view> items(std::string_view text, char separator) {
    // The views point into the text, so the caller's string must outlive them. Example: "a,,b,"
    // gives {"a", "b"}, and ",," gives an empty list.
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto end = text.find(separator);
        std::string_view item = text.substr(0, end);
        if (!item.empty()) out.push_back(item);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return out;
}

// "any" sets anyUser and leaves ids as they were. A value of only separators yields no items and
// also leaves ids unset, so root and the group stay allowed.
void readUserIds(const std::optional<std::string>& value, std::optional<std::vector<std::uint32_t>>& ids,
                 bool& anyUser) {
    if (!value) return;
    if (*value == "any") {
        anyUser = true;
        return;
    }
    std::vector<std::uint32_t> parsed;
    for (std::string_view item : items(*value, ',')) {
        std::uint32_t id = 0;
        auto [end, error] = std::from_chars(item.data(), item.data() + item.size(), id);
        if (error != std::errc() || end != item.data() + item.size()) {
            log::nslog("Installation setting VX_PEER_USER_IDS: not a user id: \"" + std::string(item) +
                       "\"; no peer is allowed");
            // An engaged but empty list is what allows no user; it differs from nullopt, which
            // means root and the group.
            ids = std::vector<std::uint32_t>{};
            return;
        }
        parsed.push_back(id);
    }
    if (!parsed.empty()) ids = std::move(parsed);
}

void readFolders(const std::optional<std::string>& value, std::vector<std::string>& folders) {
    if (!value) return;
    std::vector<std::string> parsed;
    for (std::string_view item : items(*value, ':')) {
        // front() is defined here because items never returns an empty item.
        if (item.front() != '/') {
            log::nslog("Installation setting VX_PEER_EXECUTABLE_FOLDERS: not an absolute folder: \"" +
                       std::string(item) + "\"; no peer is allowed");
            // Clearing also drops the default folders that fromEnvironment pushed before this
            // call, so no executable location is allowed.
            folders.clear();
            return;
        }
        parsed.emplace_back(item);
    }
    if (!parsed.empty()) folders = std::move(parsed);
}

// A 16-bit from_chars reports values above 65535 as out of range; 0 is a valid queue here, unlike
// the counts.
void readQueueNumber(const std::optional<std::string>& value, std::uint16_t& queue) {
    if (!value || value->empty()) return;
    std::uint16_t parsed = 0;
    auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), parsed);
    if (error != std::errc() || end != value->data() + value->size()) {
        log::nslog("Ignoring installation setting VX_KERNEL_FLOW_QUEUE: not a queue number (0 to 65535): " + *value);
        return;
    }
    queue = parsed;
}

void readInterfaces(const std::optional<std::string>& value, std::vector<std::string>& interfaces) {
    if (!value) return;
    std::vector<std::string> parsed;
    for (std::string_view item : items(*value, ',')) {
        // On a bad name the function returns before assigning, so interfaces keeps its prior
        // contents (every interface when it was empty). A valid list replaces it whole.
        if (!isInterfaceName(item)) {
            log::nslog("Ignoring installation setting VX_KERNEL_FLOW_INTERFACES: not an interface name: \"" +
                       std::string(item) + "\"; flows of every interface are judged");
            return;
        }
        parsed.emplace_back(item);
    }
    interfaces = std::move(parsed);
}

// Both flags change together, and only after every item is "ipv4" or "ipv6"; repeats such as
// "ipv4,ipv4" are allowed.
void readFamilies(const std::optional<std::string>& value, bool& ipv4, bool& ipv6) {
    if (!value || value->empty()) return;
    bool four = false, six = false;
    for (std::string_view item : items(*value, ',')) {
        if (item == "ipv4") {
            four = true;
        } else if (item == "ipv6") {
            six = true;
        } else {
            log::nslog("Ignoring installation setting VX_KERNEL_FLOW_FAMILIES: not \"ipv4\" or \"ipv6\": " + *value);
            return;
        }
    }
    ipv4 = four;
    ipv6 = six;
}

void readMarkBit(const std::optional<std::string>& value, unsigned& bit) {
    if (!value || value->empty()) return;
    unsigned parsed = 0;
    auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), parsed);
    // The limit of 28 keeps the four bits bit to bit+3 inside a 32-bit mark: bit 28 uses bits 28
    // to 31.
    if (error != std::errc() || end != value->data() + value->size() || parsed > 28) {
        log::nslog("Ignoring installation setting VX_KERNEL_FLOW_MARK_BIT: not a bit number from 0 to 28: " + *value);
        return;
    }
    bit = parsed;
}

}  // namespace

std::optional<std::uint32_t> ownTrafficSocketMark(const Settings& settings) {
    if (!settings.kernelFlowSource) return std::nullopt;
    // The own-sockets mark is the highest of the four bits. With the default bit 24 the mark is 1
    // << 27, that is 134217728.
    return std::uint32_t{1} << (settings.kernelFlowMarkBit + 3);
}

bool isInterfaceName(std::string_view text) {
    // One trailing "+" is stripped before the checks, so "eth+" is judged as "eth", and a lone "+"
    // becomes empty and is refused.
    if (!text.empty() && text.back() == '+') text.remove_suffix(1);
    if (text.empty() || text.size() > 15 || text == "." || text == "..") return false;
    for (char c : text) {
        bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '-' || c == '_' || c == ':';
        if (!allowed) return false;
    }
    return true;
}

// A bracketed literal is only checked for hex digits, ":" and "."; its form is not verified. After
// "]" only nothing or ":port" may follow.
bool isUrlStatusHost(std::string_view host) {
    if (!host.empty() && host.front() == '[') {
        size_t close = host.find(']');
        if (close == std::string_view::npos) return false;
        std::string_view literal = host.substr(1, close - 1);
        if (literal.empty()) return false;
        for (char c : literal)
            if (!isHexDigit(c) && c != ':' && c != '.') return false;
        std::string_view rest = host.substr(close + 1);
        return rest.empty() || (rest.front() == ':' && isPort(rest.substr(1)));
    }
    std::string_view name = host;
    // The first colon splits off the port, so "a:b:9" is refused because "b:9" is not a port.
    if (size_t colon = host.find(':'); colon != std::string_view::npos) {
        if (!isPort(host.substr(colon + 1))) return false;
        name = host.substr(0, colon);
    }
    if (name.empty()) return false;
    for (char c : name)
        if (!isUnreserved(c)) return false;
    return true;
}

bool isUpdateServerAddress(std::string_view address) {
    constexpr std::string_view scheme = "https://";
    constexpr std::string_view ending = "/sig64bit";
    if (address.substr(0, scheme.size()) != scheme) return false;
    std::string_view rest = address.substr(scheme.size());
    size_t slash = rest.find('/');
    if (slash == 0 || slash == std::string_view::npos) return false;  // no host, or no path
    if (rest.find_first_of("?# \t\r\n") != std::string_view::npos) return false;
    return rest.size() >= slash + ending.size() && rest.substr(rest.size() - ending.size()) == ending;
}

bool isGuidText(std::string_view text) {
    if (text.size() != 36) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        // The dashes sit at positions 8, 13, 18 and 23 of the 8-4-4-4-12 form; hex digits may be
        // either case.
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !isHexDigit(text[i])) return false;
    }
    return true;
}

bool isGroupName(std::string_view text) {
    // A leading "-" could read as an option, and an all-digit text could read as a numeric id, so
    // both are refused.
    if (text.empty() || text.size() > 64 || text.front() == '-') return false;
    bool allDigits = true;
    for (char c : text) {
        bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_' || c == '.';
        if (!allowed) return false;
        allDigits = allDigits && c >= '0' && c <= '9';
    }
    return !allDigits;
}

bool isReverseDomainName(std::string_view text) {
    if (text.empty() || text.size() > 200) return false;
    bool nameStarted = false;
    for (char c : text) {
        if (c == '.') {
            // The flag is false at the start and again after each dot, so "com..app" fails at its
            // second dot. The final return refuses a trailing dot, as in "com.".
            if (!nameStarted) return false;  // an empty name: leading, trailing or doubled dot
            nameStarted = false;
            continue;
        }
        bool allowed =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!allowed) return false;
        nameStarted = true;
    }
    return nameStarted;
}

// The lambda copies any set value, even an empty one. The empty path fields are then refilled with
// their defaults below.
Settings fromEnvironment(const std::function<std::optional<std::string>(std::string_view)>& lookup) {
    Settings s;
    auto text = [&](std::string_view name, std::string& field) {
        if (auto v = lookup(name)) field = *v;
    };
    // The fallback message is built on every call, whether or not the value is refused.
    readOrKeepDefault(lookup("VX_URL_STATUS_HOST"), "VX_URL_STATUS_HOST", isUrlStatusHost, "cannot form a URL with it",
                      "vendor look-ups go to the default host \"" + std::string(kDefaultUrlStatusHost) + "\"",
                      s.urlStatusHost);
    readOrKeepDefault(lookup("VX_URL_STATUS_CLIENT_ID"), "VX_URL_STATUS_CLIENT_ID", isGuidText, "not a UUID",
                      "the default client identifier is sent", s.urlStatusClientId);
    text("VX_CA_FILE", s.caFile);
    // lookup is called a second time for the same name, so the field and the note rest on two
    // separate answers.
    notePath(lookup("VX_CA_FILE"), "VX_CA_FILE", true, "every HTTPS request of this process fails while it is missing");
    text("VX_SYSTEM_ROOT", s.systemRoot);
    text("VX_PROGRAM_FOLDER", s.programFolder);
    notePath(lookup("VX_PROGRAM_FOLDER"), "VX_PROGRAM_FOLDER", false,
             "programs come from the stand-ins and the system while it is missing");
    text("VX_SETTINGS_FOLDER", s.settingsFolder);
    text("VX_TOOLS_FOLDER", s.toolsFolder);
    notePath(lookup("VX_TOOLS_FOLDER"), "VX_TOOLS_FOLDER", false,
             "the programs that only macOS has cannot be run while it is missing");
    text("VX_SIGNING_CERT", s.signingCertificate);
    notePath(lookup("VX_SIGNING_CERT"), "VX_SIGNING_CERT", true,
             "no application passes the signature assessment while it is missing");
    readLabel(lookup("VX_DAEMON_LAUNCH_LABEL"), "VX_DAEMON_LAUNCH_LABEL", s.daemonLaunchLabel);
    readChecked(lookup("VX_UPDATE_SERVER_ADDRESS"), "VX_UPDATE_SERVER_ADDRESS", isUpdateServerAddress,
                "an HTTPS address ending in /sig64bit", s.updateServerAddress);
    readCount(lookup("VX_UPDATE_DEADLINE_SECONDS"), "VX_UPDATE_DEADLINE_SECONDS", s.updateDeadlineSeconds);
    readChecked(lookup("VX_SCAN_ENGINE_GUID"), "VX_SCAN_ENGINE_GUID", isGuidText, "a GUID", s.scanEngineGuid);
    text("VX_SCAN_ENGINE_WORK_FOLDER", s.scanEngineWorkFolder);
    readChecked(lookup("VX_SCAN_QUEUE_LABEL_PREFIX"), "VX_SCAN_QUEUE_LABEL_PREFIX", isReverseDomainName,
                "a reverse-domain name", s.scanQueueLabelPrefix);
    readCount(lookup("VX_VERDICT_CACHE_NAMES"), "VX_VERDICT_CACHE_NAMES", s.verdictCacheNames);
    readFlag(lookup("VX_FLOW_SOURCE_BEFORE_MACOS_11"), "VX_FLOW_SOURCE_BEFORE_MACOS_11", s.flowSourceBeforeMacOS11);
    text("VX_FLOW_SOURCE_SOCKET", s.flowSourceSocket);
    readFlowSourceUser(lookup("VX_FLOW_SOURCE_USER"), s.flowSourceUser, s.flowSourceUserId);
    readCount(lookup("VX_FLOW_SOURCE_IDLE_SECONDS"), "VX_FLOW_SOURCE_IDLE_SECONDS", s.flowSourceIdleSeconds);
    text("VX_XPC_FOLDER", s.xpcFolder);
    readFlag(lookup("VX_KERNEL_FLOW_SOURCE"), "VX_KERNEL_FLOW_SOURCE", s.kernelFlowSource);
    readQueueNumber(lookup("VX_KERNEL_FLOW_QUEUE"), s.kernelFlowQueue);
    readInterfaces(lookup("VX_KERNEL_FLOW_INTERFACES"), s.kernelFlowInterfaces);
    readFamilies(lookup("VX_KERNEL_FLOW_FAMILIES"), s.kernelFlowIPv4, s.kernelFlowIPv6);
    readMarkBit(lookup("VX_KERNEL_FLOW_MARK_BIT"), s.kernelFlowMarkBit);
    readUserIds(lookup("VX_PEER_USER_IDS"), s.peerUserIds, s.peerAnyUser);
    // An empty VX_PEER_GROUP keeps the default group. A refused name clears it, so only root
    // remains besides any listed ids.
    if (auto group = lookup("VX_PEER_GROUP"); group && !group->empty()) {
        if (isGroupName(*group)) {
            s.peerGroup = *group;
        } else {
            log::nslog("Installation setting VX_PEER_GROUP: not a group name: \"" + *group +
                       "\"; no group's members are allowed");
            s.peerGroup.clear();
        }
    }
    readChecked(lookup("VX_ADMINISTRATORS_GROUP"), "VX_ADMINISTRATORS_GROUP", isGroupName, "a group name",
                s.administratorsGroup);
    readCount(lookup("VX_CLIENT_EVENT_BACKLOG"), "VX_CLIENT_EVENT_BACKLOG", s.clientEventBacklog);
    // Either variable being set and non-empty is enough; nothing ever clears the flag again.
    for (std::string_view name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        auto value = lookup(name);
        if (value && !value->empty()) s.displayAvailable = true;
    }
    readFlag(lookup("VX_APPKIT_HEADLESS"), "VX_APPKIT_HEADLESS", s.appkitHeadless);
    // This runs after every reader, so the path defaults below use the final root. An explicitly
    // empty VX_SYSTEM_ROOT also becomes "/".
    if (s.systemRoot.empty()) s.systemRoot = "/";
    if (s.flowSourceSocket.empty()) s.flowSourceSocket = underSystemRoot(kDefaultFlowSourceSocket, s.systemRoot);
    if (s.settingsFolder.empty()) s.settingsFolder = underSystemRoot("/Library/Preferences", s.systemRoot);
    if (s.scanEngineWorkFolder.empty())
        s.scanEngineWorkFolder = underSystemRoot(kDefaultScanEngineWorkFolder, s.systemRoot);
    // The tools folder default is the macro's value as it stands and is not placed under the
    // system root.
    if (s.toolsFolder.empty()) s.toolsFolder = VX_DEFAULT_TOOLS_FOLDER;
    if (s.signingCertificate.empty()) s.signingCertificate = underSystemRoot(kDefaultSigningCertificate, s.systemRoot);
    if (s.xpcFolder.empty()) s.xpcFolder = underSystemRoot(kDefaultXpcFolder, s.systemRoot);
    // The defaults go in before readFolders, so a list replaces them only when it has at least one
    // item.
    for (std::string_view folder : {"/Applications", "/Library/SystemExtensions", "/Library/PrivilegedHelperTools"})
        s.peerExecutableFolders.push_back(underSystemRoot(folder, s.systemRoot));
    readFolders(lookup("VX_PEER_EXECUTABLE_FOLDERS"), s.peerExecutableFolders);
    // When the variable is set, every folder left in the list is checked, including the defaults
    // if the value held only separators.
    if (lookup("VX_PEER_EXECUTABLE_FOLDERS"))
        for (const std::string& folder : s.peerExecutableFolders)
            notePath(folder, "VX_PEER_EXECUTABLE_FOLDERS", false, "no peer is allowed from it while it is missing");
    return s;
}

// The function-local static is initialised once, and C++ makes concurrent first calls wait for
// that initialisation.
const Settings& settings() {
    static const Settings s = [] {
        Settings read = fromEnvironment([](std::string_view name) -> std::optional<std::string> {
            const char* v = std::getenv(std::string(name).c_str());
            if (!v) return std::nullopt;
            return std::string(v);
        });
        for (char** entry = environ; entry && *entry; ++entry) {
            const std::string_view text(*entry);
            if (text.substr(0, 3) == "VX_") read.environment.emplace_back(text);
            // The name is the text before the first "="; an entry without "=" is judged as a
            // whole.
            if (isDesktopSessionVariable(text.substr(0, text.find('=')))) read.desktopEnvironment.emplace_back(text);
        }
        return read;
    }();
    return s;
}

// The comparison is exact and case-sensitive; for example "home" does not match.
bool isDesktopSessionVariable(std::string_view name) {
    for (std::string_view exact : {"HOME", "USER", "LOGNAME", "SHELL", "PATH", "LANG", "LANGUAGE", "DISPLAY",
                                   "XAUTHORITY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"})
        if (name == exact) return true;
    for (std::string_view prefix : {"LC_", "XDG_"})
        if (name.size() > prefix.size() && name.starts_with(prefix)) return true;
    return false;
}

// This overload reads settings(), so the first call triggers reading the environment.
// fromEnvironment uses the two-argument form because it runs while settings() is still being
// built.
std::string underSystemRoot(std::string_view absolutePath) {
    return underSystemRoot(absolutePath, settings().systemRoot);
}

std::string underSystemRoot(std::string_view absolutePath, std::string_view systemRoot) {
    std::string_view root = systemRoot;
    // Relative and empty paths come back unchanged, as does every path under the root "/".
    if (root == "/" || absolutePath.empty() || absolutePath.front() != '/') return std::string(absolutePath);
    std::string out(root);
    while (!out.empty() && out.back() == '/') out.pop_back();
    out += absolutePath;
    return out;
}

}  // namespace platform::installation
