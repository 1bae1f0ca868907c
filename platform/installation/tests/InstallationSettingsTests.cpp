/*
 * Checks how fromEnvironment turns environment variables into a Settings value: each setting's
 * default, how an override replaces it, and which overrides are refused and fall back. The helper
 * from feeds a std::map to fromEnvironment through a lookup callback, so each test builds its own
 * environment without reading the process's. Many defaults are joined onto VX_SYSTEM_ROOT, so
 * several tests set a root and check the joined paths. The last tests capture the system log while
 * settings are read, to check that an unusable value is named in exactly one line and a usable,
 * unset or empty one in none.
 */
#include "platform/installation/InstallationSettings.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "platform/log/Log.h"
#include "platform/testing/TemporaryFolder.h"

namespace platform::installation {
namespace {

// The callback answers nullopt for a name absent from the map, which is how these tests tell
// "unset" apart from a variable set to the empty string. The lambda captures the by-value
// parameter env by reference, so it is valid only while this call runs.
Settings from(std::map<std::string, std::string> env) {
    return fromEnvironment([&](std::string_view name) -> std::optional<std::string> {
        auto it = env.find(std::string(name));
        if (it == env.end()) return std::nullopt;
        return it->second;
    });
}

// With an empty environment the root is "/", the caCile is empty and the flag is off; only the
// client identifier's length is checked, 36 being the length of a UUID in its hyphenated text
// form.
TEST(InstallationSettings, DefaultsWhenNothingIsSet) {
    Settings s = from({});
    EXPECT_EQ(s.systemRoot, "/");
    EXPECT_EQ(s.urlStatusClientId.size(), 36u);
    EXPECT_TRUE(s.caFile.empty());
    EXPECT_FALSE(s.flowSourceBeforeMacOS11);
}

// Each of the five variables replaces its setting verbatim, and "1" turns the flag on.
TEST(InstallationSettings, EnvironmentOverridesEachValue) {
    Settings s = from({{"VX_URL_STATUS_HOST", "127.0.0.1:8443"},
                       {"VX_URL_STATUS_CLIENT_ID", "11111111-2222-3333-4444-555555555555"},
                       {"VX_CA_FILE", "/tmp/ca.pem"},
                       {"VX_SYSTEM_ROOT", "/tmp/root"},
                       {"VX_FLOW_SOURCE_BEFORE_MACOS_11", "1"}});
    EXPECT_EQ(s.urlStatusHost, "127.0.0.1:8443");
    EXPECT_EQ(s.urlStatusClientId, "11111111-2222-3333-4444-555555555555");
    EXPECT_EQ(s.caFile, "/tmp/ca.pem");
    EXPECT_EQ(s.systemRoot, "/tmp/root");
    EXPECT_TRUE(s.flowSourceBeforeMacOS11);
}

// An empty DISPLAY counts as no display, while any non-empty DISPLAY or WAYLAND_DISPLAY gives one.
// VX_APPKIT_HEADLESS is on for "1", and a value that is no flag, such as "maybe", leaves it off.
TEST(InstallationSettings, ADisplayIsThereWhenEitherVariableNamesOneUnlessHeadlessIsForced) {
    EXPECT_FALSE(from({}).displayAvailable);
    EXPECT_FALSE(from({{"DISPLAY", ""}}).displayAvailable);
    EXPECT_TRUE(from({{"DISPLAY", ":3"}}).displayAvailable);
    EXPECT_TRUE(from({{"WAYLAND_DISPLAY", "wayland-0"}}).displayAvailable);
    EXPECT_FALSE(from({}).appkitHeadless);
    EXPECT_TRUE(from({{"VX_APPKIT_HEADLESS", "1"}}).appkitHeadless);
    EXPECT_FALSE(from({{"VX_APPKIT_HEADLESS", "maybe"}}).appkitHeadless);
}

// isDesktopSessionVariable matches whole names, case-sensitively: "home", "HOME2" and "MY_HOME"
// are refused, and the bare prefixes "LC_" and "XDG_" do not stand for every name they begin.
TEST(InstallationSettings, TheDesktopSessionsVariablesAreThoseALoginGivesEveryProgram) {
    for (const char* name : {"HOME", "USER", "LOGNAME", "SHELL", "PATH", "LANG", "LANGUAGE", "LC_ALL", "LC_TIME",
                             "DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "XDG_SESSION_TYPE",
                             "DBUS_SESSION_BUS_ADDRESS"})
        EXPECT_TRUE(isDesktopSessionVariable(name)) << name;
    // Loader and module search variables such as LD_PRELOAD, GTK_MODULES and PYTHONPATH are
    // refused, as are this program's own VX_ variables and the empty name.
    for (const char* name : {"", "LC_", "XDG_", "VX_SYSTEM_ROOT", "LD_PRELOAD", "LD_LIBRARY_PATH", "GTK_MODULES",
                             "PYTHONPATH", "HOME2", "home", "MY_HOME"})
        EXPECT_FALSE(isDesktopSessionVariable(name)) << name;
}

TEST(InstallationSettings, ToolsAndSigningCertificateDefaultToTheBuildAndTheSystemRoot) {
    Settings plain = from({});
    // The tools folder's default comes from the build's VX_BINARY_DIR, not from the system root.
    EXPECT_EQ(plain.toolsFolder, std::string(VX_BINARY_DIR) + "/outside/tools/bin");
    EXPECT_EQ(plain.signingCertificate, kDefaultSigningCertificate);

    // The certificate's default follows the root; an empty override keeps the default.
    Settings rooted = from({{"VX_SYSTEM_ROOT", "/tmp/root/"}, {"VX_TOOLS_FOLDER", ""}});
    // Because root "/" gives kDefaultSigningCertificate unchanged, that default begins with "/";
    // the root's trailing slash is dropped before joining, so "/tmp/root/" yields a single slash.
    EXPECT_EQ(rooted.signingCertificate, "/tmp/root" + std::string(kDefaultSigningCertificate));
    // The tools folder ignores the root, and an empty VX_TOOLS_FOLDER keeps the build default.
    EXPECT_EQ(rooted.toolsFolder, plain.toolsFolder);

    Settings set = from({{"VX_SYSTEM_ROOT", "/tmp/root"},
                         {"VX_TOOLS_FOLDER", "/opt/vx/tools"},
                         {"VX_SIGNING_CERT", "/etc/vx/signing.pem"}});
    EXPECT_EQ(set.toolsFolder, "/opt/vx/tools");
    EXPECT_EQ(set.signingCertificate, "/etc/vx/signing.pem");
}

// The label is refused when it is empty, "." or "..", or contains "/", since any of these would
// name another folder when the label is used as a path part; a refused label keeps the default.
TEST(InstallationSettings, DaemonLaunchLabelDefaultsAndRefusesWhatWouldNameAnotherFolder) {
    EXPECT_EQ(from({}).daemonLaunchLabel, "com.orvessa.halvek");
    EXPECT_EQ(from({{"VX_DAEMON_LAUNCH_LABEL", "org.example.scanner"}}).daemonLaunchLabel, "org.example.scanner");
    for (const char* unusable : {"", ".", "..", "../../etc/x", "a/b"})
        EXPECT_EQ(from({{"VX_DAEMON_LAUNCH_LABEL", unusable}}).daemonLaunchLabel, "com.orvessa.halvek") << unusable;
}

// An unreadable flag keeps false, and an empty VX_SYSTEM_ROOT keeps "/" rather than producing an
// empty root.
TEST(InstallationSettings, AFlagThatIsNoFlagKeepsItsDefault) {
    EXPECT_FALSE(from({{"VX_FLOW_SOURCE_BEFORE_MACOS_11", "maybe"}}).flowSourceBeforeMacOS11);
    EXPECT_EQ(from({{"VX_SYSTEM_ROOT", ""}}).systemRoot, "/");
}

// Only a plain positive decimal is taken. Zero, a sign, trailing text, exponent notation, and a
// number too large for the field all keep the default 100000.
TEST(InstallationSettings, VerdictCacheNamesTakesAPositiveWholeNumberOnly) {
    EXPECT_EQ(from({}).verdictCacheNames, 100000u);
    EXPECT_EQ(from({{"VX_VERDICT_CACHE_NAMES", "250"}}).verdictCacheNames, 250u);
    for (const char* unusable : {"", "0", "-5", "12 names", "1e6", "99999999999999999999999"})
        EXPECT_EQ(from({{"VX_VERDICT_CACHE_NAMES", unusable}}).verdictCacheNames, 100000u) << unusable;
}

// Table of environment and expected folder: the default sits under the root, with a trailing slash
// on the root collapsed; an explicit folder wins over the root, and an empty one keeps the rooted
// default.
TEST(InstallationSettings, SettingsFolderDefaultsUnderTheSystemRootUnlessSet) {
    struct Case {
        std::map<std::string, std::string> env;
        std::string folder;
    };
    const Case cases[] = {
        {{}, "/Library/Preferences"},
        {{{"VX_SYSTEM_ROOT", "/tmp/root/"}}, "/tmp/root/Library/Preferences"},
        {{{"VX_SYSTEM_ROOT", "/tmp/root"}, {"VX_SETTINGS_FOLDER", "/var/tmp/prefs"}}, "/var/tmp/prefs"},
        {{{"VX_SYSTEM_ROOT", "/tmp/root"}, {"VX_SETTINGS_FOLDER", ""}}, "/tmp/root/Library/Preferences"},
    };
    for (const Case& c : cases) EXPECT_EQ(from(c.env).settingsFolder, c.folder);
}

TEST(InstallationSettings, FlowSourceSocketFollowsTheSystemRootUnlessSet) {
    // Unset, the socket sits at a fixed absolute path; with a root it is joined under that root,
    // and an explicit VX_FLOW_SOURCE_SOCKET wins even when a root is set.
    EXPECT_EQ(from({}).flowSourceSocket, "/var/run/vx-xpc/flows");
    EXPECT_EQ(from({{"VX_SYSTEM_ROOT", "/tmp/root"}}).flowSourceSocket, "/tmp/root/var/run/vx-xpc/flows");
    EXPECT_EQ(from({{"VX_SYSTEM_ROOT", "/tmp/root"}, {"VX_FLOW_SOURCE_SOCKET", "/run/f"}}).flowSourceSocket, "/run/f");
}

TEST(InstallationSettings, XpcFolderDefaultsUnderTheSystemRootUnlessSet) {
    // Follows the same rule as the flow source socket: a fixed default joined under the root,
    // overridden verbatim by VX_XPC_FOLDER.
    EXPECT_EQ(from({}).xpcFolder, "/var/run/vx-xpc");
    EXPECT_EQ(from({{"VX_SYSTEM_ROOT", "/tmp/root"}}).xpcFolder, "/tmp/root/var/run/vx-xpc");
    EXPECT_EQ(from({{"VX_SYSTEM_ROOT", "/tmp/root"}, {"VX_XPC_FOLDER", "/run/x"}}).xpcFolder, "/run/x");
}

// VX_PEER_USER_IDS is a comma-separated list of decimal user ids. Empty entries are skipped, and
// 4294967295, the largest 32-bit value, is accepted. Unset, empty or "any" leave the list as
// nullopt. A single unreadable entry, whether non-numeric, negative, above 32 bits, or carrying a
// trailing space, turns the whole list into an empty vector.
TEST(InstallationSettings, PeerUserIds) {
    using Ids = std::optional<std::vector<std::uint32_t>>;
    struct Case {
        std::optional<std::string> value;
        Ids ids;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt},  // root and the members of the peer group
        {"", std::nullopt},
        {"any", std::nullopt},  // every user, said apart (below)
        {"0", Ids{{0}}},
        {"501,0,,4294967295", Ids{{501, 0, 4294967295u}}},
        // Anything unreadable allows nobody rather than everybody.
        {"501,abc", Ids{std::vector<std::uint32_t>{}}},
        {"-1", Ids{std::vector<std::uint32_t>{}}},
        {"4294967296", Ids{std::vector<std::uint32_t>{}}},
        {"12 ", Ids{std::vector<std::uint32_t>{}}},
    };
    for (const Case& c : cases) {
        std::map<std::string, std::string> env;
        if (c.value) env["VX_PEER_USER_IDS"] = *c.value;
        EXPECT_EQ(from(env).peerUserIds, c.ids) << (c.value ? *c.value : "(unset)");
        // peerAnyUser is true only for exactly "any": comparing an empty optional with "any" is
        // false, so the unset case expects false.
        EXPECT_EQ(from(env).peerAnyUser, c.value == "any") << (c.value ? *c.value : "(unset)");
    }
}

// Names built from letters, digits, dots, hyphens and underscores are taken. A value made only of
// digits, one holding a comma, colon or space, one starting with "-", or one of 65 characters is
// refused. A refused peer group becomes empty, while a refused administrators group keeps "sudo";
// an empty value keeps both defaults.
TEST(InstallationSettings, PeerGroupAndAdministratorsGroup) {
    EXPECT_EQ(from({}).peerGroup, "vx");
    EXPECT_EQ(from({}).administratorsGroup, "sudo");
    struct Case {
        std::string value;
        std::string peerGroup;  // what VX_PEER_GROUP gives
        std::string administratorsGroup;  // what VX_ADMINISTRATORS_GROUP gives
    };
    const Case cases[] = {
        {"", "vx", "sudo"},
        {"desktop-users", "desktop-users", "desktop-users"},
        {"wheel.2_x", "wheel.2_x", "wheel.2_x"},
        // Anything that could name another group, or none, allows no group's members, and keeps the
        // administrators' default.
        {"1000", "", "sudo"},
        {"a,b", "", "sudo"},
        {"a:b", "", "sudo"},
        {"-x", "", "sudo"},
        {"a b", "", "sudo"},
        {std::string(65, 'a'), "", "sudo"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(from({{"VX_PEER_GROUP", c.value}}).peerGroup, c.peerGroup) << c.value;
        EXPECT_EQ(from({{"VX_ADMINISTRATORS_GROUP", c.value}}).administratorsGroup, c.administratorsGroup) << c.value;
    }
}

// VX_PEER_EXECUTABLE_FOLDERS is a colon-separated list of absolute folders. Empty entries are
// skipped, so "::" keeps the rooted default. Entries keep a trailing slash as given. One relative
// entry empties the whole list instead of dropping just that entry.
TEST(InstallationSettings, PeerExecutableFolders) {
    using Folders = std::vector<std::string>;
    const Folders rootedDefault = {"/tmp/root/Applications", "/tmp/root/Library/SystemExtensions",
                                   "/tmp/root/Library/PrivilegedHelperTools"};
    struct Case {
        std::optional<std::string> value;
        Folders folders;
    };
    const Case cases[] = {
        {std::nullopt, rootedDefault},
        {"", rootedDefault},
        {"::", rootedDefault},
        {"/opt/vx/bin", {"/opt/vx/bin"}},
        {"/opt/a::/opt/b/", {"/opt/a", "/opt/b/"}},
        {"/opt/a:relative/b", {}},
    };
    for (const Case& c : cases) {
        std::map<std::string, std::string> env{{"VX_SYSTEM_ROOT", "/tmp/root"}};
        if (c.value) env["VX_PEER_EXECUTABLE_FOLDERS"] = *c.value;
        EXPECT_EQ(from(env).peerExecutableFolders, c.folders) << (c.value ? *c.value : "(unset)");
    }
    // With no root set, the defaults are the same three folders directly under "/".
    EXPECT_EQ(from({}).peerExecutableFolders,
              (Folders{"/Applications", "/Library/SystemExtensions", "/Library/PrivilegedHelperTools"}));
}

// An address is taken only with the https scheme, a non-empty host and a path ending exactly in
// "/sig64bit", with no trailing slash, query or space. Any other value keeps
// kDefaultUpdateServerAddress.
TEST(InstallationSettings, UpdateServerAddressMustBeHttpsEndingInSig64bit) {
    struct Case {
        std::string value;
        bool taken;
    };
    const Case cases[] = {
        {"https://127.0.0.1:8443/sig64bit", true},
        {"https://updates.example/v2/sig64bit", true},
        {"http://updates.example/sig64bit", false},
        {"file:///tmp/sig64bit", false},
        {"https:///sig64bit", false},
        {"https://updates.example", false},
        {"https://updates.example/sig64bit/", false},
        {"https://updates.example/sig64bits", false},
        {"https://updates.example/sig64bit?x=1", false},
        {"https://updates.example/a b/sig64bit", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        std::string expected = c.taken ? c.value : std::string(kDefaultUpdateServerAddress);
        EXPECT_EQ(from({{"VX_UPDATE_SERVER_ADDRESS", c.value}}).updateServerAddress, expected);
    }
    EXPECT_EQ(from({}).updateServerAddress, "https://updates.quillon.invalid/sig64bit");
    // An empty value keeps the default without going through the refusal cases above.
    EXPECT_EQ(from({{"VX_UPDATE_SERVER_ADDRESS", ""}}).updateServerAddress, kDefaultUpdateServerAddress);
}

// Guid form is five groups of 8, 4, 4, 4 and 12 hex digits in either case. The refused examples
// are a final group one digit short, a 10-digit first group, a non-hex "g", and braces in place of
// the first and last digits.
TEST(InstallationSettings, ScanEngineGuidMustHaveGuidForm) {
    EXPECT_TRUE(isGuidText(kDefaultScanEngineGuid));
    EXPECT_EQ(from({}).scanEngineGuid, kDefaultScanEngineGuid);
    const std::string good = "ABCDEF01-2345-6789-abcd-ef0123456789";
    EXPECT_EQ(from({{"VX_SCAN_ENGINE_GUID", good}}).scanEngineGuid, good);
    for (std::string bad : {"ABCDEF01-2345-6789-abcd-ef012345678", "ABCDEF0123-45-6789-abcd-ef0123456789",
                            "ABCDEF01-2345-6789-abcd-ef012345678g", "{BCDEF01-2345-6789-abcd-ef012345678}"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(from({{"VX_SCAN_ENGINE_GUID", bad}}).scanEngineGuid, kDefaultScanEngineGuid);
    }
}

// Unset, the work folder is kDefaultScanEngineWorkFolder; with a root it is that default joined
// under the root verbatim, spaces included; an explicit folder wins.
TEST(InstallationSettings, ScanEngineWorkFolderDefaultsUnderTheSystemRootUnlessSet) {
    EXPECT_EQ(from({}).scanEngineWorkFolder, kDefaultScanEngineWorkFolder);
    EXPECT_EQ(from({{"VX_SYSTEM_ROOT", "/tmp/root"}}).scanEngineWorkFolder,
              "/tmp/root/Library/Application Support/Orvessa for Trisk/Process Scanning Work");
    EXPECT_EQ(from({{"VX_SYSTEM_ROOT", "/tmp/root"}, {"VX_SCAN_ENGINE_WORK_FOLDER", "/var/tmp/work"}})
                  .scanEngineWorkFolder,
              "/var/tmp/work");
}

// The prefix is one or more dot-separated labels of ASCII letters, digits, hyphens and
// underscores, so a single label like "scanner" is accepted. A leading, trailing or doubled dot, a
// slash, space, non-ASCII letter or newline, or a length of 201 characters is refused, and a
// refused or empty value keeps the default.
TEST(InstallationSettings, ScanQueueLabelPrefixMustBeAReverseDomainName) {
    EXPECT_EQ(from({}).scanQueueLabelPrefix, "com.orvessa.halvek");
    EXPECT_EQ(from({{"VX_SCAN_QUEUE_LABEL_PREFIX", ""}}).scanQueueLabelPrefix, "com.orvessa.halvek");
    struct Case {
        std::string value;
        bool taken;
    };
    const Case cases[] = {
        {"org.example.scanner", true}, {"scanner", true},       {"com.Example-2.x_y", true},
        {".org.example", false},       {"org.example.", false}, {"org..example", false},
        {".", false},                  {"org/example", false},  {"org.example scanner", false},
        {"org.exämple", false},        {"org.example\n", false}, {std::string(201, 'a'), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(from({{"VX_SCAN_QUEUE_LABEL_PREFIX", c.value}}).scanQueueLabelPrefix,
                  c.taken ? c.value : "com.orvessa.halvek");
    }
}

// Unset, the kernel flow source is off, has no interfaces, covers both families, and
// ownTrafficSocketMark gives no mark. Setting it on yields queue 12, three interface names (a
// trailing "+" is allowed), and IPv6 only, and the test expects mark bit 4 to yield the mark 1u <<
// 7.
TEST(InstallationSettings, KernelFlowSourceIsOffByDefaultAndEachValueIsChecked) {
    Settings plain = from({});
    EXPECT_FALSE(plain.kernelFlowSource);
    EXPECT_EQ(plain.kernelFlowQueue, kDefaultKernelFlowQueue);
    EXPECT_TRUE(plain.kernelFlowInterfaces.empty());
    EXPECT_TRUE(plain.kernelFlowIPv4);
    EXPECT_TRUE(plain.kernelFlowIPv6);
    EXPECT_EQ(ownTrafficSocketMark(plain), std::nullopt);

    Settings set = from({{"VX_KERNEL_FLOW_SOURCE", "1"},
                         {"VX_KERNEL_FLOW_QUEUE", "12"},
                         {"VX_KERNEL_FLOW_INTERFACES", "lo,eth0,wlan+"},
                         {"VX_KERNEL_FLOW_FAMILIES", "ipv6"},
                         {"VX_KERNEL_FLOW_MARK_BIT", "4"}});
    EXPECT_TRUE(set.kernelFlowSource);
    EXPECT_EQ(set.kernelFlowQueue, 12);
    EXPECT_EQ(set.kernelFlowInterfaces, (std::vector<std::string>{"lo", "eth0", "wlan+"}));
    EXPECT_FALSE(set.kernelFlowIPv4);
    EXPECT_TRUE(set.kernelFlowIPv6);
    EXPECT_EQ(ownTrafficSocketMark(set), 1u << 7);

    // Anything that is no such value keeps the default; an interface name could otherwise carry its own
    // rule into the rules that the source installs.
    const std::map<std::string, std::string> refused[] = {
        {{"VX_KERNEL_FLOW_QUEUE", "65536"}}, {{"VX_KERNEL_FLOW_QUEUE", "-1"}}, {{"VX_KERNEL_FLOW_QUEUE", "7 "}},
        {{"VX_KERNEL_FLOW_INTERFACES", "eth0,eth0 -j ACCEPT"}}, {{"VX_KERNEL_FLOW_INTERFACES", "eth0\n-A x"}},
        {{"VX_KERNEL_FLOW_INTERFACES", "sixteen-letters0"}}, {{"VX_KERNEL_FLOW_INTERFACES", "+"}},
        {{"VX_KERNEL_FLOW_FAMILIES", "ipv4,ipx"}}, {{"VX_KERNEL_FLOW_MARK_BIT", "29"}},
    };
    // Each map refuses one value, yet all four kernel settings are checked against their defaults,
    // so a refusal must not spill into the others. Refused values are a queue past 65535, a
    // negative queue, a trailing space, a name with a space or newline, a 16-character name, a
    // bare "+", an unknown family, and mark bit 29.
    for (const auto& env : refused) {
        SCOPED_TRACE(env.begin()->second);
        Settings s = from(env);
        EXPECT_EQ(s.kernelFlowQueue, kDefaultKernelFlowQueue);
        EXPECT_TRUE(s.kernelFlowInterfaces.empty());
        EXPECT_TRUE(s.kernelFlowIPv4 && s.kernelFlowIPv6);
        EXPECT_EQ(s.kernelFlowMarkBit, kDefaultKernelFlowMarkBit);
    }
}

// A setting that cannot be used is named in one log line when the settings are read, saying what the process
// does instead; a usable one, an unset one and an empty one log nothing.
TEST(InstallationSettings, ASettingThatCannotBeUsedIsNamedInOneLogLineWithWhatIsDoneInstead) {
    // One real file, one path that does not exist, and the temporary folder itself (a folder where
    // a file is wanted) cover the ways a named path can be unusable.
    testing::TemporaryFolder folder;
    const std::string file = folder / "ca.pem", missing = folder / "missing";
    testing::writeFile(file, "pem");
    struct Case {
        std::map<std::string, std::string> env;
        std::string line;  // the one line expected; empty: none
        // Predicate on the resulting Settings, which shows what the process does after logging, or
        // after staying silent.
        std::function<bool(const Settings&)> holds;
    };
    const auto hostIs = [](std::string host) { return [host](const Settings& s) { return s.urlStatusHost == host; }; };
    const auto keptCaFile = [](std::string path) { return [path](const Settings& s) { return s.caFile == path; }; };
    const auto any = [](const Settings&) { return true; };
    const std::string hostLine = "Ignoring installation setting VX_URL_STATUS_HOST: cannot form a URL with it: \"";
    const std::string hostInstead = "\"; vendor look-ups go to the default host \"urlstatus.quillon.invalid\"";
    // The host may be name, name:port or bracketed IPv6:port. A space, path or query, user part,
    // port 0 or an unclosed bracket is refused, logged and replaced by the default host. An
    // unusable CA file or tools path is logged but kept. Only the missing entry of a folder list
    // is named, and the whole list is still kept.
    const Case cases[] = {
        {{{"VX_URL_STATUS_HOST", "127.0.0.1:8443"}}, "", hostIs("127.0.0.1:8443")},
        {{{"VX_URL_STATUS_HOST", "[::1]:443"}}, "", hostIs("[::1]:443")},
        {{{"VX_URL_STATUS_HOST", "vendor.example"}}, "", hostIs("vendor.example")},
        {{{"VX_URL_STATUS_HOST", ""}}, "", hostIs("urlstatus.quillon.invalid")},
        {{{"VX_URL_STATUS_HOST", "vendor example"}}, hostLine + "vendor example" + hostInstead,
         hostIs("urlstatus.quillon.invalid")},
        {{{"VX_URL_STATUS_HOST", "evil.example/x?y"}}, hostLine + "evil.example/x?y" + hostInstead,
         hostIs("urlstatus.quillon.invalid")},
        {{{"VX_URL_STATUS_HOST", "user@vendor.example"}}, hostLine + "user@vendor.example" + hostInstead,
         hostIs("urlstatus.quillon.invalid")},
        {{{"VX_URL_STATUS_HOST", "vendor.example:0"}}, hostLine + "vendor.example:0" + hostInstead,
         hostIs("urlstatus.quillon.invalid")},
        {{{"VX_URL_STATUS_HOST", "[::1"}}, hostLine + "[::1" + hostInstead, hostIs("urlstatus.quillon.invalid")},
        {{{"VX_URL_STATUS_CLIENT_ID", "abc\r\nX-Other: 1"}},
         "Ignoring installation setting VX_URL_STATUS_CLIENT_ID: not a UUID: \"abc\r\nX-Other: 1\"; the default "
         "client identifier is sent",
         [](const Settings& s) { return s.urlStatusClientId == "5b7c2a4e-3f1d-4c8a-9e6b-0d2f7a1c8e35"; }},
        {{{"VX_CA_FILE", file}}, "", keptCaFile(file)},
        {{{"VX_CA_FILE", missing}},
         "Installation setting VX_CA_FILE names no usable file \"" + missing +
             "\" (it does not exist): every HTTPS request of this process fails while it is missing",
         keptCaFile(missing)},
        {{{"VX_CA_FILE", folder.path()}},
         "Installation setting VX_CA_FILE names no usable file \"" + folder.path() +
             "\" (it is a folder): every HTTPS request of this process fails while it is missing",
         keptCaFile(folder.path())},
        {{{"VX_PEER_EXECUTABLE_FOLDERS", folder.path() + ":" + missing}},
         "Installation setting VX_PEER_EXECUTABLE_FOLDERS names no usable folder \"" + missing +
             "\" (it does not exist): no peer is allowed from it while it is missing",
         [&](const Settings& s) { return s.peerExecutableFolders == std::vector<std::string>{folder.path(), missing}; }},
        {{{"VX_PROGRAM_FOLDER", file}},
         "Installation setting VX_PROGRAM_FOLDER names no usable folder \"" + file +
             "\" (it is not a folder): programs come from the stand-ins and the system while it is missing",
         any},
        {{{"VX_TOOLS_FOLDER", missing}},
         "Installation setting VX_TOOLS_FOLDER names no usable folder \"" + missing +
             "\" (it does not exist): the programs that only macOS has cannot be run while it is missing",
         any},
        {{{"VX_SIGNING_CERT", missing}},
         "Installation setting VX_SIGNING_CERT names no usable file \"" + missing +
             "\" (it does not exist): no application passes the signature assessment while it is missing",
         any},
        // Defaults are what the installation ships; they are not looked at.
        {{{"VX_SYSTEM_ROOT", missing}}, "", any},
    };
    // Each case gets a fresh log::Capture, so every expectation counts only the lines from its own
    // read.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.env.begin()->first + "=" + c.env.begin()->second);
        log::Capture capture;
        Settings s = from(c.env);
        std::vector<std::string> expected;
        if (!c.line.empty()) expected.push_back(c.line);
        // The comparison is exact: one expected line means exactly one system line, and no
        // expected line means none at all.
        EXPECT_EQ(capture.systemLines(), expected);
        EXPECT_TRUE(c.holds(s));
    }
}

// The default is 10000; one million is taken, and the refused forms match those of the verdict
// cache size, including a trailing space and exponent notation.
TEST(InstallationSettings, ClientEventBacklogIsAPositiveWholeNumber) {
    EXPECT_EQ(from({}).clientEventBacklog, 10000u);
    struct Case {
        std::string value;
        std::size_t read;
    };
    const Case cases[] = {
        {"1", 1},      {"250", 250},    {"1000000", 1000000}, {"", 10000},
        {"0", 10000},  {"-5", 10000},   {"12 ", 10000},       {"1e3", 10000},
        {"99999999999999999999999", 10000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(from({{"VX_CLIENT_EVENT_BACKLOG", c.value}}).clientEventBacklog, c.read);
    }
}

// The value must be a user name that exists on the machine running the test, which is checked here
// through "nobody" as 65534 and "root" as 0. Digits only or a path-like value is "not a user
// name"; an unknown name is logged differently. Refused values leave no id and log one line; an
// empty value logs nothing.
TEST(InstallationSettings, FlowSourceUserIsAUserThatExistsElseRootAlone) {
    EXPECT_EQ(from({}).flowSourceUserId, std::nullopt);
    struct Case {
        std::string value;
        std::optional<std::uint32_t> id;
        std::string line;  // empty: none
    };
    const std::string instead = "\"; only root may feed flows";
    const Case cases[] = {
        {"nobody", 65534, ""},
        {"root", 0, ""},
        {"", std::nullopt, ""},
        {"vx-no-such-user", std::nullopt,
         "Ignoring installation setting VX_FLOW_SOURCE_USER: no user is named \"vx-no-such-user" + instead},
        {"65534", std::nullopt, "Ignoring installation setting VX_FLOW_SOURCE_USER: not a user name: \"65534" + instead},
        {"../nobody", std::nullopt,
         "Ignoring installation setting VX_FLOW_SOURCE_USER: not a user name: \"../nobody" + instead},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        log::Capture capture;
        Settings s = from({{"VX_FLOW_SOURCE_USER", c.value}});
        EXPECT_EQ(s.flowSourceUserId, c.id);
        // flowSourceUser keeps the name only when it resolved to an id, and is empty otherwise.
        EXPECT_EQ(s.flowSourceUser, c.id ? c.value : "");
        EXPECT_EQ(capture.systemLines(), c.line.empty() ? std::vector<std::string>{} : std::vector{c.line});
    }
}

TEST(InstallationSettings, SecondsAreAPositiveWholeNumber) {
    struct Case {
        std::string name;
        // A pointer to a Settings member lets one table test two size_t fields under the same
        // rule.
        std::size_t Settings::*field;
        std::size_t byDefault;
    };
    for (const Case& c : {Case{"VX_FLOW_SOURCE_IDLE_SECONDS", &Settings::flowSourceIdleSeconds, 30},
                          Case{"VX_UPDATE_DEADLINE_SECONDS", &Settings::updateDeadlineSeconds, 300}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(from({}).*c.field, c.byDefault);
        const std::pair<std::string, std::size_t> cases[] = {
            {"1", 1}, {"600", 600}, {"0", c.byDefault}, {"", c.byDefault}, {"2s", c.byDefault}};
        for (const auto& [value, read] : cases) EXPECT_EQ(from({{c.name, value}}).*c.field, read) << value;
    }
}

}  // namespace
}  // namespace platform::installation
