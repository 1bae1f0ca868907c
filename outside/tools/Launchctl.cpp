// Stand-in for launchctl's legacy subcommands:
//   launchctl load <plist>     records the agent as loaded
//   launchctl unload <plist>   removes that record
//   launchctl list             prints the labels of the loaded agents
// The property list must be a launch agent definition: a dictionary with a "Label" text and a "Program"
// text or a "ProgramArguments" list of texts. Records live under the system root (VX_SYSTEM_ROOT, through
// the installation settings) in /var/db/launchd/loaded/<Label>, holding the property list's path, so that
// separate processes agree. The agent's program is not started. Errors print a line and give status 1.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "outside/tools/CodeSeal.h"
#include "platform/bundle/PropertyList.h"
#include "platform/installation/InstallationSettings.h"
#include "platform/log/Log.h"

namespace {

namespace fs = std::filesystem;
using namespace outside::tools;
using platform::log::print;

fs::path recordsFolder() { return platform::installation::underSystemRoot("/var/db/launchd/loaded"); }

// The agent's label, or nullopt after printing why the file is no launch agent definition.
std::optional<std::string> labelOf(const std::string& verb, const std::string& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        print(verb + " failed: " + path + ": No such file or directory");
        return std::nullopt;
    }
    std::optional<platform::bundle::PropertyList> plist = platform::bundle::PropertyList::readFile(path);
    if (plist && !plist->dictionary()) plist.reset();
    auto textOf = [&](const char* key) -> std::optional<std::string> {
        const platform::bundle::PropertyList* v = plist ? (*plist)[key] : nullptr;
        return v && v->text() ? std::optional<std::string>(*v->text()) : std::nullopt;
    };
    auto argumentsGiven = [&] {
        const platform::bundle::PropertyList* v = plist ? (*plist)["ProgramArguments"] : nullptr;
        if (!v || !v->array() || v->array()->empty()) return false;
        return std::all_of(v->array()->begin(), v->array()->end(), [](const auto& a) { return a.text() != nullptr; });
    };
    std::optional<std::string> label = textOf("Label");
    bool hasProgram = plist && (textOf("Program") || argumentsGiven());
    if (!plist || !label || !hasProgram) {
        print(verb + " failed: " + path + ": Invalid property list" +
              (plist ? " (a launch agent needs a \"Label\" and a \"Program\" or \"ProgramArguments\")"
                     : " (not a property list holding a dictionary)"));
        return std::nullopt;
    }
    // The label names the record's file.
    if (label->empty() || *label == "." || *label == ".." || label->find('/') != std::string::npos) {
        print(verb + " failed: " + path + ": Invalid property list (unusable Label \"" + *label + "\")");
        return std::nullopt;
    }
    return label;
}

int load(const std::string& path) {
    std::optional<std::string> label = labelOf("Load", path);
    if (!label) return 1;
    fs::path record = recordsFolder() / *label;
    std::error_code ec;
    if (fs::exists(record, ec)) {
        print("Load failed: " + path + ": service already loaded");
        return 1;
    }
    fs::create_directories(recordsFolder(), ec);
    std::string error;
    if (!writeFileAtomically(record, fs::absolute(path, ec).string() + "\n", &error)) {
        print("Load failed: " + path + ": " + error);
        return 1;
    }
    return 0;
}

int unload(const std::string& path) {
    std::optional<std::string> label = labelOf("Unload", path);
    if (!label) return 1;
    std::error_code ec;
    if (!fs::remove(recordsFolder() / *label, ec)) {
        print("Unload failed: " + path + ": Could not find specified service");
        return 1;
    }
    return 0;
}

int list() {
    std::vector<std::string> labels;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(recordsFolder(), ec)) labels.push_back(entry.path().filename());
    std::sort(labels.begin(), labels.end());
    for (const std::string& l : labels) print(l);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 2 && args[0] == "load") return load(args[1]);
    if (args.size() == 2 && args[0] == "unload") return unload(args[1]);
    if (args.size() == 1 && args[0] == "list") return list();
    print("usage: launchctl load <plist> | launchctl unload <plist> | launchctl list");
    return 1;
}
