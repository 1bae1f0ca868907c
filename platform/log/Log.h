// Stands in for NSLog and Swift's print.
//
// nslog() writes one line per call to standard error, in NSLog's shape
// ("2026-12-17 04:05:18.123 Selvane[1234:5678] text"), and to syslog while a syslog daemon listens. The text
// becomes one entry as LogEntry.h describes (line feeds go on as continuation lines, other control bytes
// and bytes that are not UTF-8 as "\x00" escapes); Capture keeps the text as given. print() writes the text
// and a line feed to standard output as they are: that is a program's output, not the log. The text is
// always data, never a format.
//
// Both are safe to call from any thread at once and from a host's process through the shared libraries (no
// signal handler, nothing that needs main). A line is written, whole, before the call returns, so a crash
// loses no line that was logged; lines from several threads never interleave and leave in the order their
// writes began. The process and thread ids are asked once (again in a fork child), so from one of the
// platform's own threads (Thread.h) a line costs one system call. A line to a stream that nobody reads any
// more (a pipe whose reader went away) is lost and never ends the process: the platform's threads keep
// SIGPIPE blocked for good, a socket is written with MSG_NOSIGNAL, and only a thread that is not ours
// writing to a pipe holds SIGPIPE back around its write, leaving its own mask and pending signal as they were.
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
