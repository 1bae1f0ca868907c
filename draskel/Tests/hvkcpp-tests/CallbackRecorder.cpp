/*
 * Backs the static log and threat callbacks with one process-wide record, because C function
 * pointers carry no object. The record is a function-local static built on first use, and every
 * access takes its mutex. log copies the onLine hook under the lock and calls it only after
 * releasing it. A hook can therefore call lines() or act on a scanner without deadlocking on the
 * non-recursive mutex. Constructing or destroying a CallbackRecorder clears lines and threats, and
 * the destructor also removes the hook.
 */
#include "draskel/Tests/hvkcpp-tests/CallbackRecorder.h"

#include <mutex>

namespace hvkcpp::testing {

namespace {

struct Record {
    std::mutex mutex;
    std::vector<std::string> lines;
    std::vector<Threat> threats;
    std::function<void(const std::string&)> onLine;
};

Record& record() {
    static Record r;
    return r;
}

}  // namespace

CallbackRecorder::CallbackRecorder() { clear(); }

CallbackRecorder::~CallbackRecorder() {
    setOnLine(nullptr);
    clear();
}

void CallbackRecorder::log(const char* text) {
    // A null text is recorded as (null), because building a std::string from a null pointer is
    // undefined.
    std::string line = text ? text : "(null)";
    std::function<void(const std::string&)> onLine;
    {
        std::lock_guard lock(record().mutex);
        record().lines.push_back(line);
        onLine = record().onLine;
    }
    if (onLine) onLine(line);
}

void CallbackRecorder::threat(const char* description, const char* reason) {
    std::lock_guard lock(record().mutex);
    record().threats.push_back({description ? description : "(null)", reason ? reason : "(null)"});
}

std::vector<std::string> CallbackRecorder::lines() const {
    std::lock_guard lock(record().mutex);
    return record().lines;
}

std::vector<std::string> CallbackRecorder::linesBesideScans() const {
    std::vector<std::string> out;
    for (auto& line : lines())
        if (line.rfind("Scan: ", 0) != 0) out.push_back(line);
    return out;
}

std::vector<std::string> CallbackRecorder::linesStartingWith(const std::string& prefix) const {
    std::vector<std::string> out;
    for (auto& line : lines())
        if (line.rfind(prefix, 0) == 0) out.push_back(line);
    return out;
}

std::vector<Threat> CallbackRecorder::threats() const {
    std::lock_guard lock(record().mutex);
    return record().threats;
}

void CallbackRecorder::clear() {
    std::lock_guard lock(record().mutex);
    record().lines.clear();
    record().threats.clear();
}

void CallbackRecorder::setOnLine(std::function<void(const std::string&)> onLine) {
    std::lock_guard lock(record().mutex);
    record().onLine = std::move(onLine);
}

}  // namespace hvkcpp::testing
