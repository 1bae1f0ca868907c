// Test support: the daemon's two callbacks as plain functions that record what they get.
//
// The controllers take C function pointers, so the record is process-wide; each test starts it afresh by
// making a CallbackRecorder. The callbacks are safe from any thread. onLine, when set, runs on the
// controller's thread after each line is recorded (outside the recorder's lock).
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace hvkcpp::testing {

struct Threat {
    std::string description;
    std::string reason;
    bool operator==(const Threat&) const = default;
};

class CallbackRecorder {
public:
    CallbackRecorder();
    ~CallbackRecorder();
    CallbackRecorder(const CallbackRecorder&) = delete;
    CallbackRecorder& operator=(const CallbackRecorder&) = delete;

    static void log(const char* text);
    static void threat(const char* description, const char* reason);

    std::vector<std::string> lines() const;
    // The lines that do not start with "Scan: " (one per process of the machine).
    std::vector<std::string> linesBesideScans() const;
    // The lines that start with the prefix.
    std::vector<std::string> linesStartingWith(const std::string& prefix) const;
    std::vector<Threat> threats() const;
    void clear();

    void setOnLine(std::function<void(const std::string&)> onLine);
};

}  // namespace hvkcpp::testing
