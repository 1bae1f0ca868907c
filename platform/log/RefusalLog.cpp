/*
 * Rations refusal lines per user under one mutex. refuse() writes a user's first lines of its
 * window and counts the rest. summarizeLocked() turns those counts into summary lines and erases
 * users whose window has ended. A thread started on the first held-back refusal runs
 * summaryLoop(), which sleeps until the earliest window with a count is due. The destructor sets
 * stopping_ and writes every count still held before it wakes and joins that thread; summarize()
 * does the same flush on demand.
 */
#include "platform/log/RefusalLog.h"

#include <system_error>

#include "platform/log/Log.h"
#include "platform/thread/Thread.h"

namespace platform::log {

using Clock = std::chrono::steady_clock;

RefusalLog::RefusalLog(std::string prefix) : RefusalLog(std::move(prefix), Limits{}) {}

RefusalLog::RefusalLog(std::string prefix, Limits limits) : prefix_(std::move(prefix)), limits_(limits) {}

RefusalLog::~RefusalLog() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        summarizeLocked(Clock::now(), true);
    }
    wake_.notify_all();
    if (summarizer_.joinable()) summarizer_.join();
}

void RefusalLog::refuse(uid_t user, const std::function<std::string()>& line) {
    const Clock::time_point now = Clock::now();
    std::lock_guard lock(mutex_);
    auto it = users_.find(user);
    // An expired window is summarized and its entry erased first, so the user is looked up again
    // and then starts a fresh window below.
    if (it != users_.end() && now - it->second.windowStart >= limits_.window) {
        summarizeLocked(now, false);
        it = users_.find(user);
    }
    if (it == users_.end()) {
        // At the bound, expired entries are swept out to make room; only if none have expired does
        // the refusal go to the shared count.
        if (users_.size() >= limits_.users) summarizeLocked(now, false);
        if (users_.size() >= limits_.users) {
            // Only the first refusal of a batch sets othersStart_, so the shared window runs from
            // it.
            if (others_ == 0) othersStart_ = now;
            ++others_;
            startSummarizerLocked();
            return;
        }
        it = users_.emplace(user, User{now, 0, 0}).first;
    }
    User& u = it->second;
    if (u.lines < limits_.linesPerUser) {
        ++u.lines;
        // Under the lock, so that a summary never comes before the lines it follows.
        nslog(line());
        return;
    }
    // The line is never built; the summarizer is started or woken so it recomputes its deadline.
    ++u.heldBack;
    startSummarizerLocked();
}

void RefusalLog::summarize() {
    std::lock_guard lock(mutex_);
    summarizeLocked(Clock::now(), true);
}

void RefusalLog::summarizeLocked(Clock::time_point now, bool all) {
    auto summary = [&](long count, const std::string& whose) {
        nslog(prefix_ + std::to_string(count) + " more refusal" + (count == 1 ? "" : "s") + " of " + whose +
              " in the last minute");
    };
    for (auto it = users_.begin(); it != users_.end();) {
        User& u = it->second;
        const bool over = now - u.windowStart >= limits_.window;
        if ((over || all) && u.heldBack > 0) {
            summary(u.heldBack, it->first == kUnknownUser ? std::string("peers without credentials")
                                                          : "uid " + std::to_string(it->first));
            u.heldBack = 0;
        }
        // Only expired users are erased: after a flush with all set, a user still in its window
        // keeps its lines count, so its further refusals are still held back.
        it = over ? users_.erase(it) : std::next(it);
    }
    if (others_ > 0 && (all || now - othersStart_ >= limits_.window)) {
        summary(others_, "other users");
        others_ = 0;
    }
}

void RefusalLog::startSummarizerLocked() {
    // A joinable thread is never started twice; waking it is enough for it to see the new count.
    if (summarizer_.joinable()) {
        wake_.notify_all();
        return;
    }
    try {
        summarizer_ = thread::start([this] { summaryLoop(); });
    } catch (const std::system_error&) {
        // No thread to spare: the count is written with the user's next refusal after the minute, or at
        // summarize().
    }
}

void RefusalLog::summaryLoop() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        std::optional<Clock::time_point> due;
        auto consider = [&](Clock::time_point at) {
            if (!due || at < *due) due = at;
        };
        for (const auto& [user, u] : users_)
            if (u.heldBack > 0) consider(u.windowStart + limits_.window);
        if (others_ > 0) consider(othersStart_ + limits_.window);
        // With nothing held back it sleeps until notified. An early or spurious wake is harmless,
        // since summarizeLocked writes only counts whose window is over, and waiting releases the
        // mutex for refuse().
        if (due)
            wake_.wait_until(lock, *due);
        else
            wake_.wait(lock);
        if (!stopping_) summarizeLocked(Clock::now(), false);
    }
}

}  // namespace platform::log
