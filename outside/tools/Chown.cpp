// Stand-in for chown that speaks macOS's group names: the group "wheel", which Linux lacks, is group 0
// ("chown root:wheel <file>" is "chown root:0 <file>"). Every other use goes to Linux's chown unchanged.
#include <string>

#include "outside/tools/LinuxProgram.h"

int main(int argc, char** argv) {
    std::string translated;
    // The first argument that is no option names the owner and group.
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        if (argument == "--") {
            if (i + 1 < argc) i += 1, argument = argv[i];
            else break;
        } else if (!argument.empty() && argument.front() == '-') {
            continue;
        }
        const std::size_t colon = argument.find(':');
        if (colon != std::string::npos && argument.substr(colon + 1) == "wheel") {
            translated = argument.substr(0, colon + 1) + "0";
            argv[i] = translated.data();
        }
        break;
    }
    outside::tools::execLinuxProgram("chown", argv);
    return 127;
}
