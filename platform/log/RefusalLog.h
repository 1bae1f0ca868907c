// The log lines of refused peers, bounded per user. Any local user can connect to a service's socket as
// often as it likes and be refused each time; one line per refusal would let it grow a root service's log
// at will. So each user gets a few lines a minute: within a minute from its first line, its refusals past
// `linesPerUser` are only counted, and when the minute is over one line sums them up:
//     "<prefix><n> more refusals of uid <u> in the last minute"
// The next refusal after that opens a new minute. At most `users` users are followed at once; refusals of
// further users in that minute share one count ("... of other users ..."), so many user ids (a user
// namespace's) cannot multiply the lines either. The text of a refusal line is built only when the line is
// written, and a text chosen by the peer belongs in it capped (LogEntry.h: capped()).
//
// Safe from any thread. A summary is written by a thread of the RefusalLog's own, started when the first
// refusal is held back (no thread for a log that never holds one back), and by summarize(). A macOS build
// would rate-limit with os_log's own quarantine and need none of this.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <thread>

namespace platform::log {

class RefusalLog {
public:
    struct Limits {
        int linesPerUser = 5;
        std::chrono::steady_clock::duration window = std::chrono::minutes(1);
        std::size_t users = 1024;
    };

    // A refusal whose peer has no user id (no credentials).
    static constexpr uid_t kUnknownUser = static_cast<uid_t>(-1);

    // `prefix` opens each summary line, as the refusal lines of its caller open ("xpc: ").
    explicit RefusalLog(std::string prefix);
    RefusalLog(std::string prefix, Limits limits);
    // Writes the summaries still owed.
    ~RefusalLog();
    RefusalLog(const RefusalLog&) = delete;
    RefusalLog& operator=(const RefusalLog&) = delete;

    // Logs the line that `line` builds, unless the user has had its lines of this minute: then counts it.
    void refuse(uid_t user, const std::function<std::string()>& line);

    // Writes now the summary of every user with refusals held back (at exit, so no count is lost).
    void summarize();

private:
    struct User {
        std::chrono::steady_clock::time_point windowStart;
        int lines = 0;
        long heldBack = 0;
    };

    void summarizeLocked(std::chrono::steady_clock::time_point now, bool all);
    void startSummarizerLocked();
    void summaryLoop();

    const std::string prefix_;
    const Limits limits_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::map<uid_t, User> users_;
    // Refusals of users past `users`, held back since `othersStart`.
    long others_ = 0;
    std::chrono::steady_clock::time_point othersStart_;
    bool stopping_ = false;
    std::thread summarizer_;
};

}  // namespace platform::log
