// Fuzzes the URL-status answer handling. Input: a first line with the HTTP status ("E" for a transport
// error, anything else that is no number for no response), then one blocked category per line up to an empty
// line, then the answer body.
//
// The reader that judges kept answers from their bytes must agree with the handling of a fresh answer on
// every body: the same bodies are good answers, with the same judgement.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kestrane/Sources/selvane/QuillonApi.h"
#include "kestrane/Sources/selvane/UrlStatusAnswerReader.h"

using selvane::QuillonApi;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The handling prints whole bodies; keep them out of the fuzzer's own report.
    int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devNull >= 0) ::dup2(devNull, STDOUT_FILENO);
    return 0;
}

namespace {

std::string_view takeLine(std::string_view& rest) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    return line;
}

void require(bool holds) {
    if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(bytes), size);

    std::string_view statusLine = takeLine(rest);
    std::optional<int> status;
    std::optional<platform::http::TransportError> error;
    int value = 0;
    auto [end, ec] = std::from_chars(statusLine.data(), statusLine.data() + statusLine.size(), value);
    if (ec == std::errc() && end == statusLine.data() + statusLine.size()) {
        status = value;
    } else if (statusLine == "E") {
        error = platform::http::TransportError{platform::http::ErrorCode::timedOut, "The request timed out."};
    }

    std::vector<std::string> blocked;
    while (!rest.empty()) {
        std::string_view line = takeLine(rest);
        if (line.empty()) break;
        blocked.emplace_back(line);
    }
    std::optional<std::string> body;
    if (!error) body = std::string(rest);

    const std::string key = "fuzz key";
    QuillonApi::UrlStatusResult r = QuillonApi::urlStatusAnswer(key, body, status, error, blocked);

    require(r.key == key);
    if (r.data) {
        require(!error && status == 200 && r.data == body);
    } else {
        require(!r.blocked && !r.categories);
    }
    require(r.blocked == r.categories.has_value());
    if (r.categories) {
        require(!r.categories->empty());
        for (const auto& c : *r.categories)
            require(std::find(blocked.begin(), blocked.end(), c) != blocked.end());
    }

    // The kept-answer reader on the same body, as a 200 answer would have brought it (a larger one is never kept).
    if (body && body->size() <= QuillonApi::kMaximumAnswerBytes) {
        const selvane::BlockedCategories lookUp(blocked);
        QuillonApi::UrlStatusResult fresh = QuillonApi::urlStatusAnswer(key, body, 200, std::nullopt, lookUp);
        std::optional<QuillonApi::Judgement> kept = selvane::judgeAnswerBytes(*body, lookUp);
        require(kept.has_value() == fresh.data.has_value());
        if (kept) require(kept->blocked == fresh.blocked && kept->categories == fresh.categories);
    }
    return 0;
}
