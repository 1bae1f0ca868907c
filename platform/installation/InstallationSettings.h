// The installation's settings: what a macOS installation would carry in its signed bundles and
// provisioning (vendor addresses, client identifier, peer requirement, locations).
//
// Each has a built-in default and can be overridden for one process by an environment variable with the
// prefix "VX_"; this module is the only reader of the environment, and reads it once, on first use.
// settings() is safe to call from any thread.
//
// Settings are checked when they are read: a value that cannot be used is named in one log line, with what
// the process does instead (most keep their default; a file or folder that is not there is kept, since it
// may appear later, and the line says what fails meanwhile).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::installation {

inline constexpr std::string_view kDefaultUrlStatusHost = "urlstatus.quillon.invalid";
inline constexpr std::string_view kDefaultUpdateServerAddress = "https://updates.quillon.invalid/sig64bit";
inline constexpr std::string_view kDefaultScanEngineGuid = "7e3f1a9c-52d4-4b8e-a0c6-3d9f25e18b74";
inline constexpr std::string_view kDefaultScanQueueLabelPrefix = "com.orvessa.halvek";
inline constexpr std::string_view kDefaultScanEngineWorkFolder =
    "/Library/Application Support/Orvessa for Trisk/Process Scanning Work";

inline constexpr std::uint16_t kDefaultKernelFlowQueue = 7700;
inline constexpr unsigned kDefaultKernelFlowMarkBit = 24;
inline constexpr std::size_t kDefaultVerdictCacheNames = 100000;
inline constexpr std::size_t kDefaultFlowSourceIdleSeconds = 30;
inline constexpr std::size_t kDefaultUpdateDeadlineSeconds = 300;

struct Settings {
    // Host (and optional ":port") of the vendor URL-status service; a value that cannot form a URL keeps
    // the default.                                                          VX_URL_STATUS_HOST
    std::string urlStatusHost = std::string(kDefaultUrlStatusHost);
    // The installation's client identifier at the vendor (a UUID text; anything else keeps the default).
    //                                                                       VX_URL_STATUS_CLIENT_ID
    std::string urlStatusClientId = "5b7c2a4e-3f1d-4c8a-9e6b-0d2f7a1c8e35";
    // PEM file of the certificate authorities that HTTPS peers must chain to; empty: the system store.
    //                                                                       VX_CA_FILE
    std::string caFile;
    // Where the macOS absolute locations ("/Applications", "/Library/...") live.  VX_SYSTEM_ROOT
    std::string systemRoot = "/";
    // Programs found here win over the system's and the project's stand-ins.    VX_PROGRAM_FOLDER
    std::string programFolder;
    // Where the user defaults keep one file per domain; unset: "/Library/Preferences" under the system
    // root.                                                                  VX_SETTINGS_FOLDER
    std::string settingsFolder;
    // The project's stand-ins for the programs that only macOS has (hdiutil, ditto, xattr, spctl, codesign,
    // launchctl, open, and sysext-approve for the system settings' approval of system extensions). Defaults
    // to where the build put them; an installed product sets its own.
    //                                                                       VX_TOOLS_FOLDER
    std::string toolsFolder;
    // PEM certificate whose key must have signed an application for the signature assessment to accept
    // it. Defaults to "/Library/Security/vx-signing-certificate.pem" under the system root.
    //                                                                       VX_SIGNING_CERT
    std::string signingCertificate;
    // The launch label under which the process-scanning daemon is installed: its launch daemon definition is
    // "/Library/LaunchDaemons/<label>.plist" and its bundle "/Library/PrivilegedHelperTools/<label>.app".
    // It names files, so an empty label, "." or "..", or one holding "/" keeps the default (logged).
    //                                                                       VX_DAEMON_LAUNCH_LABEL
    std::string daemonLaunchLabel = "com.orvessa.halvek";
    // The flow source behaves as a system older than macOS 11: flows carry no usable URL or remote host
    // name, so a flow's host name comes from its bytes alone.                VX_FLOW_SOURCE_BEFORE_MACOS_11
    bool flowSourceBeforeMacOS11 = false;
    // The flow source's Unix-domain socket, through which the tests and the demo hand flows to the
    // filter; unset: "/var/run/vx-xpc/flows" under the system root.       VX_FLOW_SOURCE_SOCKET
    std::string flowSourceSocket;
    // The user besides root who may feed flows through the flow source's socket and stop the filter there
    // (a service account of the installation's own system side; the socket stands in for the kernel). A
    // user name, looked up when the settings are read: one that does not exist, or is no user name, is
    // logged and leaves root alone. Unset or empty: root alone.           VX_FLOW_SOURCE_USER
    std::string flowSourceUser;
    std::optional<std::uint32_t> flowSourceUserId;  // the user's id; none: root alone
    // How long a flow source connection may go without a whole message (or leave its answers unread)
    // before the host closes it, in seconds. A positive whole number; anything else keeps the default and
    // is logged.                                                           VX_FLOW_SOURCE_IDLE_SECONDS
    std::size_t flowSourceIdleSeconds = kDefaultFlowSourceIdleSeconds;
    // The kernel flow source: the machine's new outbound TCP flows reach the filter through netfilter's
    // NFQUEUE while the saved filter configuration is enabled (platform/netext/KernelFlowSource.h). Off
    // unless the installation turns it on, since it changes the machine's netfilter rules.
    //                                                                       VX_KERNEL_FLOW_SOURCE
    bool kernelFlowSource = false;
    // The netfilter queue that carries the flows; the DNS answers are copied to the netfilter log group of
    // the same number.                                                      VX_KERNEL_FLOW_QUEUE
    std::uint16_t kernelFlowQueue = kDefaultKernelFlowQueue;
    // The outgoing interfaces whose flows are judged (comma-separated names; "+" at the end matches every
    // name that starts with the rest, as in iptables); unset or empty: every interface, loopback included.
    // A name that iptables could not take makes the whole list fall back to every interface (logged).
    //                                                                       VX_KERNEL_FLOW_INTERFACES
    std::vector<std::string> kernelFlowInterfaces;
    // The address families whose flows are judged: "ipv4", "ipv6" or both, comma-separated.
    //                                                                       VX_KERNEL_FLOW_FAMILIES
    bool kernelFlowIPv4 = true;
    bool kernelFlowIPv6 = true;
    // The lowest of the four packet and connection mark bits that the kernel flow source uses (0 to 28):
    // allowed connection, dropped connection, packet already judged, and the filter's own sockets. Chosen
    // so that they do not collide with marks that other software on the machine uses.
    //                                                                       VX_KERNEL_FLOW_MARK_BIT
    unsigned kernelFlowMarkBit = kDefaultKernelFlowMarkBit;
    // Where the XPC layer keeps one socket per mach service name; unset: "/var/run/vx-xpc" under the
    // system root.                                                          VX_XPC_FOLDER
    std::string xpcFolder;
    // The peer requirement that stands in for a code-signing requirement: the users a peer process may run
    // as and the folders its executable must lie below.
    // Users (comma-separated user ids): unset or empty, root and the processes that run with the group
    // peerGroup; "any", every user; else the listed users alone.          VX_PEER_USER_IDS
    // Folders (colon-separated; unset or empty: "/Applications", "/Library/SystemExtensions" and
    // "/Library/PrivilegedHelperTools" under the system root; the product's helpers and daemons live inside
    // its application bundle, so no folder of its own is needed).         VX_PEER_EXECUTABLE_FOLDERS
    // A list with an entry that cannot be read is logged and allows no peer at all, so that a typing error
    // never opens the door.
    std::optional<std::vector<std::uint32_t>> peerUserIds;  // nullopt: root and the members of peerGroup
    bool peerAnyUser = false;
    std::vector<std::string> peerExecutableFolders;
    // The group whose members may be peers beside root, by default. Nobody creates it: a machine's
    // administrator does, and adds the desktop users who run host applications. A value that isGroupName
    // refuses is logged and allows no group at all (root alone).          VX_PEER_GROUP
    std::string peerGroup = "vx";
    // The machine's administrators' group, the one that macOS calls "admin" (access entries that name
    // "admin" give their rights to this group). A value that isGroupName refuses keeps the default (logged).
    //                                                                       VX_ADMINISTRATORS_GROUP
    std::string administratorsGroup = "sudo";
    // Where the signature-update library fetches the scan engine's signatures: an HTTPS address whose path
    // ends in "/sig64bit". Anything else keeps the default and is logged.    VX_UPDATE_SERVER_ADDRESS
    std::string updateServerAddress = std::string(kDefaultUpdateServerAddress);
    // How long one signature download may take, from its request to its last byte, in seconds; a download
    // still running then is stopped and the scan goes on with the signatures already installed, so a server
    // that sends slowly cannot hold the scans. A positive whole number; anything else keeps the default and
    // is logged.                                                           VX_UPDATE_DEADLINE_SECONDS
    std::size_t updateDeadlineSeconds = kDefaultUpdateDeadlineSeconds;
    // The GUID text (8-4-4-4-12 hexadecimal digits) that identifies this installation to the scan engine
    // in its initialisation record. Anything else keeps the default and is logged.  VX_SCAN_ENGINE_GUID
    std::string scanEngineGuid = std::string(kDefaultScanEngineGuid);
    // The scan engine's own working folder, handed to it at initialisation; it creates the folder when
    // missing. Defaults to kDefaultScanEngineWorkFolder under the system root. VX_SCAN_ENGINE_WORK_FOLDER
    std::string scanEngineWorkFolder;
    // The reverse-domain part of the label of the daemon's scan queue, which is this prefix followed by
    // ".process-scanning.scan-operations" and appears in the scheduler's log lines. Anything but dot-separated
    // names of letters, digits, "-" and "_" keeps the default and is logged.  VX_SCAN_QUEUE_LABEL_PREFIX
    std::string scanQueueLabelPrefix = std::string(kDefaultScanQueueLabelPrefix);
    // How many names (URL texts or host names) the content filter's verdict cache keeps; past it the least
    // recently used are evicted and asked about again when they come back. A positive whole number;
    // anything else keeps the default and is logged.                        VX_VERDICT_CACHE_NAMES
    std::size_t verdictCacheNames = kDefaultVerdictCacheNames;
    // The most events that may wait to be sent to one client of a service (the client does not read, or
    // reads slowly); a client past it is dropped. A positive whole number; anything else keeps the default
    // and is logged.                                                         VX_CLIENT_EVENT_BACKLOG
    std::size_t clientEventBacklog = 10000;
    // A desktop display is there for the application's windows (DISPLAY or WAYLAND_DISPLAY is set and not
    // empty).                                                              DISPLAY, WAYLAND_DISPLAY
    bool displayAvailable = false;
    // Windows stay headless (recorded and logged, never on screen) even where a display is there.
    //                                                                       VX_APPKIT_HEADLESS
    bool appkitHeadless = false;
    // The installation's variables as this process received them ("VX_NAME=value", every one set; only
    // settings() fills it), for a service that the system's side starts on the installation's behalf.
    std::vector<std::string> environment;
    // What a desktop login gives every program, as this process received it ("NAME=value" for each
    // variable that isDesktopSessionVariable names; only settings() fills it), for an application that the
    // workspace opens, which gets no other variable of its opener's own.
    std::vector<std::string> desktopEnvironment;
};

// True for the variables of a desktop login session: HOME, USER, LOGNAME, SHELL, PATH, the locale (LANG,
// LANGUAGE, LC_*), the display (DISPLAY with XAUTHORITY, WAYLAND_DISPLAY), XDG_* and
// DBUS_SESSION_BUS_ADDRESS.
bool isDesktopSessionVariable(std::string_view name);

// Builds settings from a variable lookup (nullopt: not set). Unparsable values keep their default and are
// logged.
Settings fromEnvironment(const std::function<std::optional<std::string>(std::string_view)>& lookup);

// The process's settings, read from the environment once.
const Settings& settings();

// The socket mark that keeps a socket's traffic out of the kernel flow source (the filter's own look-ups);
// none while the source is off.
std::optional<std::uint32_t> ownTrafficSocketMark(const Settings& settings);

// True for a name that iptables takes as an interface: 1 to 15 of letters, digits, ".", "-", "_" and ":",
// optionally followed by "+".
bool isInterfaceName(std::string_view text);

// Places a macOS absolute path under the system root; with the root "/" it is returned unchanged.
std::string underSystemRoot(std::string_view absolutePath);
// The same under a given root, for settings composed before the process's settings exist.
std::string underSystemRoot(std::string_view absolutePath, std::string_view systemRoot);

// True for a host name or IPv4 address of unreserved characters, or a bracketed IPv6 literal, with an
// optional ":port": what can stand between "https://" and a path without changing the URL's path or query or
// carrying user information.
bool isUrlStatusHost(std::string_view host);
// True for an "https://" address with a host whose path ends in "/sig64bit" (no query or fragment).
bool isUpdateServerAddress(std::string_view address);
// True for 36 characters in GUID form: 8-4-4-4-12 hexadecimal digits.
bool isGuidText(std::string_view text);
// True for a group name that names nothing else: letters, digits, ".", "_" and "-", not all digits, not
// starting with "-", 64 characters at most.
bool isGroupName(std::string_view text);
// True for one or more dot-separated names, each of letters, digits, "-" and "_" ("com.example.app").
bool isReverseDomainName(std::string_view text);

// Where the signing certificate lives when VX_SIGNING_CERT is not set, as a macOS absolute location.
inline constexpr std::string_view kDefaultSigningCertificate = "/Library/Security/vx-signing-certificate.pem";
// Where the flow source listens when VX_FLOW_SOURCE_SOCKET is not set, as a macOS absolute location.
inline constexpr std::string_view kDefaultFlowSourceSocket = "/var/run/vx-xpc/flows";
// The same for VX_XPC_FOLDER.
inline constexpr std::string_view kDefaultXpcFolder = "/var/run/vx-xpc";

}  // namespace platform::installation
