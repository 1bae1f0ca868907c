// Test support: runs the local URL-status service (url-status-server.py) as a child process.
//
// The constructor makes a throw-away CA and server certificate in a fresh temporary folder, writes the answer
// table, starts the server and reads the port it chose; the destructor stops and reaps the server and removes
// the folder. Failures to set up throw std::runtime_error, so a test that cannot get its server fails clearly.
// One object belongs to one test thread; requests() may be called while the server runs, and sees every
// request whose answer has been sent (each is recorded before it is answered).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace outside::url_status_service {

struct Answer {
    int status = 200;
    std::string body;  // any bytes
    double delaySeconds = 0;
    // Holds each request for this answer until this many of them wait at once (0: never held).
    int gather = 0;
};

struct RecordedRequest {
    std::string path;
    std::string query;               // raw, still percent-encoded
    std::optional<std::string> url;  // the decoded value of the query key "url"
    std::vector<std::pair<std::string, std::string>> headerFields;

    // The first field of that name; names compare without regard to case, as HTTP's do.
    std::optional<std::string> headerField(std::string_view name) const;
};

class UrlStatusServer {
public:
    // 200 with {"status_code":0,"categories":[]}.
    static Answer standardAnswer();

    // answers: for each value of the query key "url", its answer; anything else gets defaultAnswer.
    explicit UrlStatusServer(std::map<std::string, Answer> answers = {}, Answer defaultAnswer = standardAnswer());
    ~UrlStatusServer();
    UrlStatusServer(const UrlStatusServer&) = delete;
    UrlStatusServer& operator=(const UrlStatusServer&) = delete;

    // Makes ca.pem, ca.key, server.pem and server.key in the folder: a CA of its own, e.g. one that the server
    // does not chain to.
    static void makeCertificates(const std::filesystem::path& folder);

    std::string caFile() const;
    int port() const { return port_; }
    std::string host() const;  // "127.0.0.1:<port>"
    const std::filesystem::path& folder() const { return folder_; }
    // Files put here answer GET "/<file name>" (read at each request, with an ETag); other paths get 404.
    std::filesystem::path staticFolder() const { return folder_ / "static"; }
    // From the next request on, static files are sent at this many bytes a second (a server that trickles);
    // 0 sends them at once again.
    void trickleStaticFiles(double bytesPerSecond) const;

    std::vector<RecordedRequest> requests() const;

private:
    void stop();

    std::filesystem::path folder_;
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace outside::url_status_service
