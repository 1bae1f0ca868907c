// Stand-in for open, for applications: "open <application>" or "open -a <application>" starts the bundle's
// executable (Contents/MacOS/<CFBundleExecutable of Contents/Info.plist>) detached, with its standard
// streams on /dev/null so that it holds no pipe of whoever ran open, and returns 0 at once. A missing
// bundle or executable prints a line and gives status 1.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/bundle/PropertyList.h"
#include "platform/log/Log.h"
#include "platform/task/ChildProcess.h"

namespace {

namespace fs = std::filesystem;
using platform::bundle::PropertyList;
using platform::log::print;

int open(const std::string& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        print("The file " + path + " does not exist.");
        return 1;
    }
    const fs::path bundle = fs::absolute(path, ec);
    std::optional<PropertyList> info = PropertyList::readFile((bundle / "Contents/Info.plist").string());
    if (!fs::is_directory(bundle, ec) || !info || !info->dictionary()) {
        print("The application " + path + " cannot be opened: it is not an application bundle.");
        return 1;
    }
    const PropertyList* nameValue = (*info)["CFBundleExecutable"];
    std::optional<std::string> name = nameValue && nameValue->text() ? std::optional<std::string>(*nameValue->text()) : std::nullopt;
    if (!name || name->empty() || name->find('/') != std::string::npos || *name == "." || *name == "..") {
        print("The application " + path + " cannot be opened because its executable is missing.");
        return 1;
    }
    const std::string executable = (bundle / "Contents/MacOS" / *name).string();
    if (!fs::is_regular_file(executable, ec) || ::access(executable.c_str(), X_OK) != 0) {
        print("The application " + path + " cannot be opened because its executable is missing.");
        return 1;
    }
    if (!platform::task::startDetached(executable, {}, platform::task::Output::discarded,
                                       platform::task::Lookup::asGiven)) {
        print("The application " + path + " cannot be opened.");
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && !args[0].empty() && args[0][0] != '-') return open(args[0]);
    if (args.size() == 2 && args[0] == "-a") return open(args[1]);
    print("usage: open <application> | open -a <application>");
    return 1;
}
