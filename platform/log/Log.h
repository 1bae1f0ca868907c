// Stands in for NSLog and Swift's print.
//
// nslog() writes one line per call to standard error, in NSLog's shape
// ("2026-12-17 04:05:18.123 Selvane[1234:5678] text"), and to syslog; a line break inside the text goes on
// as a continuation line that opens with a tab, so outside data in a text never passes for an entry of its
// own (Capture keeps the text as given). print() writes the text and a line
// feed to standard output. The text is always data, never a format. Both are safe to call from any
// thread at once: each line leaves in one write, so lines never interleave. A line to a stream that nobody
// reads any more (a pipe whose reader went away) is lost and never ends the process: the writing thread
// holds SIGPIPE back for the write, no handler is installed.
//
// Capture lets a test see every line written while it lives, in the order written, whichever thread
// wrote it. A macOS build would map nslog() to NSLog(@"%@", text) and print() to fwrite on stdout.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace platform::log {

enum class Stream { system, standardOutput };

struct Line {
    Stream stream;
    std::string text;  // without the NSLog prefix and without the final line feed
};

void nslog(std::string_view text);
void print(std::string_view text);

// Records every line written while it lives. Several captures may be alive at once.
class Capture {
public:
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    std::vector<Line> lines() const;
    std::vector<std::string> systemLines() const;
    std::vector<std::string> outputLines() const;
    // Everything written to standard output, exactly as written.
    std::string output() const;
    void clear();

    // Waits until some recorded line satisfies the predicate; false on time-out.
    bool waitFor(const std::function<bool(const Line&)>& predicate,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Waits until the recorded lines as a whole satisfy the predicate (which must not call back into this
    // capture); false on time-out.
    bool waitUntil(const std::function<bool(const std::vector<Line>&)>& predicate,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    bool waitForSystemLine(std::string_view text,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    friend void record(Stream, std::string_view);
    void add(Stream stream, std::string_view text);

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Line> lines_;
};

}  // namespace platform::log
