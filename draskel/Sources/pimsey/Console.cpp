#include "draskel/Sources/pimsey/Console.h"

#include <array>
#include <string_view>

#include "draskel/Sources/draskel-api/Command.h"
#include "draskel/Sources/draskel/Draskel.h"
#include "platform/log/Log.h"
#include "platform/text/Utf8.h"

namespace pimsey {

namespace {

using draskel_api::Command;
using draskel_api::CommandListCoding;

struct CommandCode {
    std::string_view code;
    std::string_view announcement;
    Command command;
};

// Codes are whole lines, compared exactly: " 1", "1 " and "01" are not "1".
const std::array<CommandCode, 3>& commandCodes() {
    static const std::array<CommandCode, 3> codes{{
        {"1", "Activating native service...", draskel_api::commandFrom(draskel_api::ActivateNativeServicePayload{})},
        {"3", "Starting scanning...", draskel_api::commandFrom(draskel_api::StartScanningPayload{})},
        {"4", "Stopping scanning...", draskel_api::commandFrom(draskel_api::StopScanningPayload{})},
    }};
    return codes;
}

void printMenu() {
    platform::log::print("Enter a command code (0 to exit):");
    platform::log::print("1: activateNativeService");
    platform::log::print("3: startScanning");
    platform::log::print("4: stopScanning");
}

void send(const CommandCode& chosen) {
    platform::log::print(chosen.announcement);
    const auto name = CommandListCoding::Names::text(CommandListCoding::nameOf(chosen.command));
    platform::log::print("Selected command: " + std::string(name));
    const std::string list = CommandListCoding::encodeList({chosen.command});
    platform::log::print(list);
    draskel::executeCommands(list.c_str());
}

}  // namespace

std::optional<std::string> readLine(std::istream& input) {
    std::string line;
    if (!std::getline(input, line)) return std::nullopt;
    // A line that ended at the end of the input had no line feed, so a carriage return there is its own.
    if (!input.eof() && !line.empty() && line.back() == '\r') line.pop_back();
    return platform::text::decodeUtf8Replacing(line);
}

void runConsole(std::istream& input) {
    bool sentAny = false;
    for (;;) {
        printMenu();
        std::optional<std::string> line = readLine(input);
        if (!line || *line == "0") break;
        const CommandCode* chosen = nullptr;
        for (const CommandCode& c : commandCodes())
            if (c.code == *line) chosen = &c;
        if (chosen) {
            send(*chosen);
            sentAny = true;
        } else {
            platform::log::print("Unknown command code: " + *line);
        }
    }
    platform::log::print("Exiting...");
    // The program does not wait for the library: a person who typed a code just before should know.
    if (sentAny) platform::log::print(kDroppedAtExit);
}

}  // namespace pimsey
