// How a logged text becomes one entry of the log, which stays text whatever the text holds.
//
// A line feed goes on as a continuation line that opens with a tab, so only an entry's first line starts at
// the left edge: texts carry outside data (a process's path, a flow's host name) that could otherwise pass
// for entries of their own. Every other control byte (C0, including the carriage return that would let a
// terminal overwrite the entry, DEL, and the C1 controls U+0080 to U+009F) and every byte that is not part of
// well-formed UTF-8 is written as "\x" and two lower-case hexadecimal digits, so a log never holds a NUL or
// an escape sequence and grep treats it as text. A tab stays as it is. A backslash is not escaped: the
// entries stay as they were for every text without such bytes, at the price that "\x00" in a text reads
// the same as an escaped NUL.
//
// Pure; safe on any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::log {

// Appends the entry for `text` to `out`.
void appendEntry(std::string& out, std::string_view text);

// What a log line may hold of a text that somebody else chose (a peer's executable path): at most
// kCappedTextLimit bytes as they will stand in the log, with every control byte (a line feed too) and
// every byte that is not well-formed UTF-8 escaped as above, so the result is one line of plain text. A
// longer text is cut between characters and ends in "... (<n> more bytes)", n counting the text's bytes
// left out.
inline constexpr size_t kCappedTextLimit = 256;
void appendCapped(std::string& out, std::string_view text, size_t limit = kCappedTextLimit);
std::string capped(std::string_view text, size_t limit = kCappedTextLimit);

}  // namespace platform::log
