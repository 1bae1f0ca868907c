// Test support: the launcher Wrenlow run from a copy of its built bundle in "/Applications" under a system
// root of the case's own, with the real Selvane inside, headless windows that the test clicks through the
// launcher's standard input, a program folder with a recording xdg-open, and applications (uninstallers,
// the user interface) made as small scripts. Whatever the launcher started is ended when the case ends.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "platform/bundle/PropertyList.h"
#include "platform/json/Json.h"
#include "platform/sysext/ExtensionRecord.h"
#include "platform/testing/ProgramProcess.h"
#include "platform/testing/TemporaryFolder.h"

namespace demo_wrenlow::testing {

namespace fs = std::filesystem;
using platform::bundle::PropertyList;
using platform::testing::ProgramProcess;

// The launcher's process, its log read as the launcher's texts: a line break inside a logged text goes on
// in a line that opens with a tab, which belongs to the text before it.
class Launched {
public:
    explicit Launched(ProgramProcess::Options options) : process_(std::move(options)) {}

    std::vector<std::string> texts() const { return join(process_.lines()); }
    long count(const std::string& text) const { return std::ranges::count(texts(), text); }
    long countStarting(const std::string& start) const {
        return std::ranges::count_if(texts(), [&](const std::string& t) { return t.rfind(start, 0) == 0; });
    }
    bool waitForLine(const std::string& text) const { return process_.waitForText(text, 1, kWait); }
    bool waitForLineStarting(const std::string& start) const {
        return process_.waitForTextStarting(start, 1, kWait);
    }
    bool write(const std::string& text) { return process_.input(text); }
    std::optional<int> waitForExit() { return process_.waitForExit(kWait); }
    bool running() { return process_.running(); }
    pid_t pid() const { return process_.pid(); }
    // Sends the signal and waits for the end: the exit status, or 128 + the signal that ended it.
    int stop(int signal) { return process_.stop(signal); }
    void kill() { process_.kill(); }

private:
    static constexpr std::chrono::seconds kWait{30};
    static std::vector<std::string> join(const std::vector<ProgramProcess::Line>& lines) {
        std::vector<std::string> out;
        for (const auto& l : lines) {
            if (!l.raw.empty() && l.raw[0] == '\t' && !out.empty())
                out.back() += "\n" + l.raw.substr(1);
            else
                out.push_back(l.text);
        }
        return out;
    }
    ProgramProcess process_;
};

// Runs a program to its end; its exit status.
inline std::optional<int> runToEnd(const std::string& executable, std::vector<std::string> arguments,
                                   std::vector<std::string> environment) {
    ProgramProcess process({executable, std::move(arguments), std::move(environment), false, ""});
    return process.waitForExit(std::chrono::seconds(30));
}

inline constexpr const char* kExtensionId = VX_SELVANE_BUNDLE_ID;
inline constexpr const char* kMachService = VX_SELVANE_MACH_SERVICE;

class WrenlowFixture : public ::testing::Test {
protected:
    std::string launcher() const { return root_ / "Applications/Wrenlow.app"; }
    std::string recordedOpenings() const { return root_ / "xdg-open.log"; }

    // Copies the built bundle, its executables linked rather than copied, with an Info.plist whose keys the
    // case may change: each entry replaces the key of that name, a none value removes it.
    void installLauncher(const std::vector<std::pair<std::string, std::optional<PropertyList>>>& changes = {}) {
        fs::create_directories(root_ / "Applications");
        fs::copy(VX_WRENLOW_BUNDLE, launcher(), fs::copy_options::recursive | fs::copy_options::create_hard_links);
        auto info = PropertyList::readFile(std::string(VX_WRENLOW_BUNDLE) + "/Contents/Info.plist");
        ASSERT_TRUE(info && info->dictionary());
        PropertyList::Dictionary dictionary = *info->dictionary();
        for (const auto& [key, value] : changes) {
            std::erase_if(dictionary, [&](const auto& entry) { return entry.first == key; });
            if (value) dictionary.emplace_back(key, *value);
        }
        fs::remove(launcher() + "/Contents/Info.plist");
        platform::testing::writeFile(launcher() + "/Contents/Info.plist", PropertyList(dictionary).toXml());
    }

    // The launcher's settings with this UIPath and, when given, these uninstall prerequisites
    // (name, identifier, button text, label text), in this order.
    static PropertyList settings(const std::string& uiPath,
                                 const std::vector<std::vector<std::string>>& uninstall = {}) {
        PropertyList::Dictionary out{{"UIPath", uiPath}};
        if (!uninstall.empty()) {
            PropertyList::Dictionary entries;
            for (const auto& e : uninstall)
                entries.emplace_back(e[0], PropertyList::Dictionary{{"UninstallerApplicationID", e[1]},
                                                                    {"ButtonText", e[2]},
                                                                    {"LabelText", e[3]}});
            out.emplace_back("Prerequisites", PropertyList::Dictionary{{"Uninstall", entries}});
        }
        return out;
    }

    // An application bundle whose executable is this shell script.
    void addApplication(const std::string& path, const std::string& identifier, const std::string& script) {
        fs::create_directories(path + "/Contents/MacOS");
        platform::testing::writeFile(path + "/Contents/Info.plist",
                                     PropertyList(PropertyList::Dictionary{{"CFBundleIdentifier", identifier},
                                                                           {"CFBundleExecutable", "run"}})
                                         .toXml());
        platform::testing::writeFile(path + "/Contents/MacOS/run", "#!/bin/sh\n" + script);
        fs::permissions(path + "/Contents/MacOS/run", fs::perms::owner_all, fs::perm_options::add);
    }

    // The user interface application. It leaves nothing behind: it may still run when the case ends (its
    // opening is reported once it started), and the workspace's own tests check what it is started with.
    void addUserInterface(const std::string& path) { addApplication(path, "vx.test.ui", "exit 0\n"); }

    // An uninstaller that removes its own application when it runs.
    void addUninstaller(const std::string& name, const std::string& identifier) {
        const std::string path = root_ / ("Applications/" + name + ".app");
        addApplication(path, identifier, "rm -rf '" + path + "'\n");
    }

    void approve() { ASSERT_TRUE(record().approve(kExtensionId)); }
    platform::sysext::ExtensionRecord record() const { return platform::sysext::ExtensionRecord(root_.path()); }

    std::vector<std::string> environment() const {
        // Empty values keep the defaults, which follow the system root.
        return {"VX_SYSTEM_ROOT=" + root_.path(), "VX_APPKIT_HEADLESS=1", "VX_PROGRAM_FOLDER=" + root_ / "programs",
                "VX_XPC_FOLDER=", "VX_PEER_EXECUTABLE_FOLDERS=", "VX_PEER_USER_IDS=", "NO_AT_BRIDGE=1"};
    }

    Launched& start(std::vector<std::string> extra = {}, const std::string& workingDirectory = "") {
        fs::create_directories(root_ / "programs");
        platform::testing::writeFile(root_ / "programs/xdg-open",
                                     "#!/bin/sh\necho \"$@\" >> '" + recordedOpenings() + "'\n");
        fs::permissions(root_ / "programs/xdg-open", fs::perms::owner_all, fs::perm_options::add);
        ProgramProcess::Options options;
        options.executable = launcher() + "/Contents/MacOS/Wrenlow";
        options.environment = environment();
        options.environment.insert(options.environment.end(), extra.begin(), extra.end());
        options.workingFolder = workingDirectory;
        options.feedInput = true;
        wrenlow_ = std::make_unique<Launched>(options);
        return *wrenlow_;
    }

    // The window that the launcher logged as shown with this number, as JSON.
    std::optional<platform::json::Value> window(int number, const char* what = "shown") const {
        const std::string prefix = "appkit: window " + std::to_string(number) + " " + what + ": ";
        std::optional<platform::json::Value> last;
        for (const std::string& text : wrenlow_->texts())
            if (text.rfind(prefix, 0) == 0) last = platform::json::parse(text.substr(prefix.size()));
        return last;
    }
    // The texts and the button title of a logged window, in the order of its views.
    static std::vector<std::string> contents(const platform::json::Value& window) {
        std::vector<std::string> out;
        for (const auto& view : window["content"]["subviews"][0]["subviews"]) {
            if (view["kind"] == "text") out.push_back(view["text"].get<std::string>());
            if (view["kind"] == "button") out.push_back("[" + view["title"].get<std::string>() + "]");
            if (view["kind"] == "image") out.push_back("<" + view["image"].get<std::string>() + ">");
        }
        return out;
    }

    // The lines of the launcher's own from the first with this text on.
    std::vector<std::string> linesFrom(const std::string& first) const {
        auto texts = wrenlow_->texts();
        auto at = std::find(texts.begin(), texts.end(), first);
        return std::vector<std::string>(at, texts.end());
    }

    // Whether `expected` appear in this order among the launcher's lines.
    bool inOrder(const std::vector<std::string>& expected) const {
        auto texts = wrenlow_->texts();
        auto at = texts.begin();
        for (const std::string& e : expected) {
            at = std::find(at, texts.end(), e);
            if (at == texts.end()) {
                ADD_FAILURE() << "missing, or out of order: " << e;
                return false;
            }
            ++at;
        }
        return true;
    }

    // Whether the extension runs from its installed copy.
    bool extensionRuns() const {
        auto installed = record().installed(kExtensionId);
        if (!installed || installed->pid <= 0) return false;
        std::error_code ec;
        auto exe = fs::read_symlink("/proc/" + std::to_string(installed->pid) + "/exe", ec).string();
        return !ec && exe.rfind(root_.path() + "/Library/SystemExtensions/", 0) == 0;
    }

    void TearDown() override {
        if (wrenlow_) wrenlow_->kill();
        // The extension runs in a session of its own; it is ended only when it runs from this root.
        if (extensionRuns()) ::kill(record().installed(kExtensionId)->pid, SIGKILL);
        if (HasFailure()) {
            std::error_code ec;
            const std::string log = root_ / ("var/log/system-extensions/" + std::string(kExtensionId) + ".log");
            if (fs::exists(log, ec)) std::fprintf(stderr, "--- extension log\n%s\n", platform::testing::readFile(log).c_str());
        }
    }

    platform::testing::TemporaryFolder root_{"vx-wrenlow"};
    std::unique_ptr<Launched> wrenlow_;
};

}  // namespace demo_wrenlow::testing
