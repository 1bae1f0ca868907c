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

#include <string>
#include <string_view>

namespace platform::log {

// Appends the entry for `text` to `out`.
void appendEntry(std::string& out, std::string_view text);

}  // namespace platform::log
