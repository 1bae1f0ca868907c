// The exerciser's console: before every read the four-line menu on standard output, then one command code
// per line from the input. "1", "3" and "4" hand the library code a list of one command, printed first; any
// other line is answered with "Unknown command code: " and the line, and nothing is sent. Runs on the main
// thread, which blocks while it waits for input.
#pragma once

#include <istream>
#include <optional>
#include <string>
#include <string_view>

namespace pimsey {

// One line of `input` without its line end, a line feed or a carriage return and a line feed; none at the
// end of the input. A last line without a line feed is a line. Bytes that are not UTF-8 read as U+FFFD.
std::optional<std::string> readLine(std::istream& input);

// Printed after "Exiting..." once the session has handed the library a command.
inline constexpr std::string_view kDroppedAtExit =
    "Commands still queued in the library are dropped, and so are the events still to come.";

// Runs the menu until the user enters "0" or the input ends; both print "Exiting..." (and kDroppedAtExit)
// and return. Commands still queued in the library then are the caller's to drop.
void runConsole(std::istream& input);

}  // namespace pimsey
