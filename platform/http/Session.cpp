/*
 * Runs a Session's HTTP GETs through libcurl on two threads per session. A worker owns one multi
 * handle and drives every transfer together, and a callback thread runs completions and queued
 * blocks one at a time. startDataTask builds a Transfer (easy handle, header list, limits) on the
 * caller's thread, hands it to the worker through the locked incoming list and wakes the multi
 * handle. The worker turns each finished handle into a block posted to the callback queue. Core is
 * shared by the session and both thread lambdas, so it can outlive the Session. Threads start
 * under the core's mutex with the first request or block.
 */
#include "platform/http/Session.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/installation/InstallationSettings.h"
#include "platform/log/Log.h"
#include "platform/thread/Thread.h"

namespace platform::http {

// Takes the CA file and the own-traffic socket mark from the installation settings; every other
// field keeps its in-class default, such as the 32 MiB answer limit.
SessionConfiguration SessionConfiguration::defaultConfiguration() {
    SessionConfiguration c;
    c.caFile = installation::settings().caFile;
    c.socketMark = installation::ownTrafficSocketMark(installation::settings());
    return c;
}

namespace {

// Guards curl_global_init so it runs once per process, however many sessions are made.
std::once_flag curlInitialised;

// Starts from the code's fixed wording and appends any transport detail in parentheses. For
// example, timedOut with detail "Operation timed out" gives "The request timed out. (Operation
// timed out)", while an empty detail adds nothing.
TransportError makeError(ErrorCode code, std::string_view detail = {}) {
    TransportError e{code, std::string(describe(code))};
    if (!detail.empty()) {
        e.description += " (";
        e.description += detail;
        e.description += ')';
    }
    return e;
}

// Maps curl result codes onto NSURLErrorDomain codes. Any result not listed, CURLE_WRITE_ERROR
// included, becomes unknown, which is why finish checks tooLarge before calling this.
ErrorCode codeFor(CURLcode result) {
    switch (result) {
        case CURLE_OPERATION_TIMEDOUT: return ErrorCode::timedOut;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY: return ErrorCode::cannotFindHost;
        case CURLE_COULDNT_CONNECT: return ErrorCode::cannotConnectToHost;
        case CURLE_URL_MALFORMAT: return ErrorCode::badURL;
        case CURLE_UNSUPPORTED_PROTOCOL: return ErrorCode::unsupportedURL;
        case CURLE_TOO_MANY_REDIRECTS: return ErrorCode::httpTooManyRedirects;
        case CURLE_PEER_FAILED_VERIFICATION: return ErrorCode::serverCertificateUntrusted;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_USE_SSL_FAILED: return ErrorCode::secureConnectionFailed;
        case CURLE_GOT_NOTHING:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM: return ErrorCode::networkConnectionLost;
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_BAD_CONTENT_ENCODING: return ErrorCode::badServerResponse;
        default: return ErrorCode::unknown;
    }
}

// Rejects CR, LF and NUL in both names and values. A name must also be non-empty and free of ':',
// space and tab, so "X-Id: x" fails as a name while "a b" passes as a value.
bool sendable(std::string_view text, bool isName) {
    if (isName && text.empty()) return false;
    return std::none_of(text.begin(), text.end(), [&](char c) {
        return c == '\r' || c == '\n' || c == '\0' || (isName && (c == ':' || c == ' ' || c == '\t'));
    });
}

bool startsWithHttps(std::string_view url) {
    constexpr std::string_view scheme = "https:";
    if (url.size() < scheme.size()) return false;
    for (size_t i = 0; i < scheme.size(); ++i)
        if (static_cast<char>(std::tolower(static_cast<unsigned char>(url[i]))) != scheme[i]) return false;
    return true;
}

// One request from start to completion. Owned by the starting thread until handed to the worker, then by
// the worker; its completion always leaves for the callback thread before the transfer is freed, so user
// code is never destroyed on the worker.
struct Transfer {
    // Null until prepare creates it; the destructor cleans it up only when it is set.
    CURL* easy = nullptr;
    // Grown by prepare and freed in the destructor, whether or not any field was appended.
    curl_slist* headers = nullptr;
    Completion completion;
    Data body;
    // Copied from the configuration in prepare; receive refuses any chunk that would take body
    // past it.
    std::size_t maximumBytes = 0;
    // Kept inside the transfer because curl is handed its address as the socket callback's data,
    // so it must live as long as the easy handle does.
    std::uint32_t socketMark = 0;
    // Set by receive when the limit stops a transfer, so that finish reports
    // dataLengthExceedsMaximum instead of curl's generic write failure.
    bool tooLarge = false;
    // curl writes its detailed message here. finish uses it when its first byte is not NUL and
    // otherwise falls back to curl_easy_strerror.
    char errorText[CURL_ERROR_SIZE] = {};

    Transfer() = default;
    // Not copyable: curl holds pointers to errorText, socketMark and the object itself, and a copy
    // would also free the same handles twice.
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer() {
        if (easy) curl_easy_cleanup(easy);
        curl_slist_free_all(headers);
    }

    // Sets SO_MARK on each socket curl opens. A failure is logged once per process, and the socket
    // is used unmarked, because CURL_SOCKOPT_OK is returned either way.
    static int markSocket(void* mark, curl_socket_t fd, curlsocktype) {
        std::uint32_t value = *static_cast<const std::uint32_t*>(mark);
        if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &value, sizeof value) != 0) {
            static std::once_flag logged;
            std::call_once(logged, [] {
                log::nslog(std::string("HTTP: cannot mark the sockets of the filter's own traffic: ") +
                           std::strerror(errno));
            });
        }
        return CURL_SOCKOPT_OK;
    }

    // curl's write callback, which appends each chunk unless it would take body past maximumBytes.
    // With a 999-byte limit and a 1000-byte answer arriving in one chunk, 1000 > 999 - 0, so
    // tooLarge is set and returning 0 aborts the transfer. The subtraction cannot wrap, because
    // body never grows beyond the limit.
    static size_t receive(char* bytes, size_t size, size_t count, void* self) {
        auto* t = static_cast<Transfer*>(self);
        size_t n = size * count;
        if (n > t->maximumBytes - t->body.size()) {
            t->tooLarge = true;
            return 0;  // curl ends the transfer with CURLE_WRITE_ERROR
        }
        t->body.append(bytes, n);
        return n;
    }

    // Builds the easy handle; on failure returns the error that the completion reports instead.
    std::optional<TransportError> prepare(const Request& request, const SessionConfiguration& configuration) {
        // Every field is checked before any handle exists, so an unsendable request allocates
        // nothing and never reaches the network.
        for (const auto& [name, value] : request.headerFields) {
            if (!sendable(name, true) || !sendable(value, false))
                return makeError(ErrorCode::badURL, "header field \"" + name + "\" cannot be sent");
        }
        easy = curl_easy_init();
        if (!easy) return makeError(ErrorCode::unknown, "no transfer handle");
        for (const auto& [name, value] : request.headerFields) {
            // "Name;" is curl's way of sending a field with an empty value; "Name:" would remove it.
            std::string line = value.empty() ? name + ";" : name + ": " + value;
            // Appended through a temporary so that, if an append fails, the list built so far
            // stays in headers and the destructor still frees it.
            curl_slist* grown = curl_slist_append(headers, line.c_str());
            if (!grown) return makeError(ErrorCode::unknown, "out of memory");
            headers = grown;
        }

        // A zero or negative time-out becomes 60000 ms. The result serves both as the connect
        // time-out in milliseconds and, rounded up to whole seconds, as the idle window; for
        // example, 1500 ms gives a 2-second window.
        auto timeout = request.timeout > std::chrono::milliseconds::zero() ? request.timeout
                                                                           : std::chrono::milliseconds(60000);
        // The low-speed window counts whole seconds; round up so a short time-out never becomes none.
        long idleSeconds = static_cast<long>((timeout.count() + 999) / 1000);
        maximumBytes = configuration.maximumAnswerBytes;

        // ok turns false at the first option curl refuses and stays false. Through the
        // short-circuit, later calls then skip curl_easy_setopt.
        bool ok = true;
        // Generic so each value reaches the variadic curl_easy_setopt with its own type, which is
        // why numbers are written as long literals such as 1L.
        auto set = [&](CURLoption option, auto value) { ok = ok && curl_easy_setopt(easy, option, value) == CURLE_OK; };
        set(CURLOPT_URL, request.url.c_str());
        set(CURLOPT_HTTPGET, 1L);
        set(CURLOPT_NOSIGNAL, 1L);
        set(CURLOPT_ERRORBUFFER, errorText);
        set(CURLOPT_PROTOCOLS_STR, "http,https");
        // Redirects are followed as NSURLSession does, but never from HTTPS down to plain HTTP, where the
        // header fields would travel in the clear.
        set(CURLOPT_FOLLOWLOCATION, 1L);
        set(CURLOPT_MAXREDIRS, 16L);
        set(CURLOPT_REDIR_PROTOCOLS_STR, startsWithHttps(request.url) ? "https" : "http,https");
        set(CURLOPT_ACCEPT_ENCODING, "");
        // Settings come only from the installation, never from proxy variables in the environment.
        set(CURLOPT_PROXY, "");
        set(CURLOPT_SSL_VERIFYPEER, 1L);
        set(CURLOPT_SSL_VERIFYHOST, 2L);
        // With a CA file given, only that file is trusted: CAPATH is cleared so that no directory
        // of authorities is added beside it.
        if (!configuration.caFile.empty()) {
            set(CURLOPT_CAINFO, configuration.caFile.c_str());
            set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
        }
        set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
        set(CURLOPT_LOW_SPEED_LIMIT, 1L);
        set(CURLOPT_LOW_SPEED_TIME, idleSeconds);
        set(CURLOPT_WRITEFUNCTION, &Transfer::receive);
        set(CURLOPT_WRITEDATA, this);
        // Attached only when at least one header field was appended.
        if (headers) set(CURLOPT_HTTPHEADER, headers);
        // Without a mark in the configuration, no socket callback is installed and sockets open
        // unmarked.
        if (configuration.socketMark) {
            socketMark = *configuration.socketMark;
            set(CURLOPT_SOCKOPTFUNCTION, &Transfer::markSocket);
            set(CURLOPT_SOCKOPTDATA, &socketMark);
        }
        // A single refused option fails the whole request before it reaches the worker; the partly
        // configured handle is freed with the transfer.
        if (!ok) return makeError(ErrorCode::unknown, "the transfer could not be configured");
        return std::nullopt;
    }
};

}  // namespace

// State shared by the Session and the lambdas of its two threads, each holding its own reference,
// so it survives the Session when the callback thread is detached. mutex guards started, stopping
// and incoming; callbackMutex guards the queue and callbacksFinishing.
struct Session::Core {
    // Worker side.
    std::mutex mutex;
    // Set only once both threads exist; while it is false the destructor skips all shutdown.
    bool started = false;
    // Read by the worker at the top of each round; once it is set, the worker cancels everything
    // and returns.
    bool stopping = false;
    CURLM* multi = nullptr;  // made before the threads start, freed with the core
    // Transfers handed over by startDataTask; the worker swaps out the whole list under the mutex
    // each round.
    std::vector<std::unique_ptr<Transfer>> incoming;
    std::thread worker;

    // Callback side.
    std::mutex callbackMutex;
    std::condition_variable callbackReady;
    std::deque<std::function<void()>> callbacks;
    // Once set, runCallbacks drains what is queued and then returns instead of waiting for more.
    bool callbacksFinishing = false;
    std::thread callbackThread;

    // Runs only after the session and every thread lambda have let go of the core, so the worker
    // has finished with multi by then.
    ~Core() {
        if (multi) curl_multi_cleanup(multi);
    }

    // Notifies after unlocking so that the woken callback thread does not at once block on the
    // mutex.
    void post(std::function<void()> block) {
        {
            std::lock_guard lock(callbackMutex);
            callbacks.push_back(std::move(block));
        }
        callbackReady.notify_one();
    }

    // Packs the completion and its arguments into one block for the callback thread, so user code
    // never runs on the worker or on the caller of startDataTask. The completion object is
    // destroyed with the block on that thread.
    void complete(Completion completion, std::optional<Data> data, std::optional<int> status,
                  std::optional<TransportError> error) {
        post([completion = std::move(completion), data = std::move(data), status,
              error = std::move(error)]() mutable { completion(std::move(data), status, std::move(error)); });
    }

    // Picks one of three outcomes. A curl failure gives only an error, a missing or impossible
    // status gives badServerResponse, and anything else gives the body and status, whatever the
    // status is.
    void finish(std::unique_ptr<Transfer> t, CURLcode result) {
        if (result != CURLE_OK) {
            // A stop by receive surfaces as CURLE_WRITE_ERROR, which codeFor would call unknown;
            // tooLarge turns it into dataLengthExceedsMaximum.
            ErrorCode code = t->tooLarge ? ErrorCode::dataLengthExceedsMaximum : codeFor(result);
            std::string detail = t->errorText[0] ? t->errorText : curl_easy_strerror(result);
            complete(std::move(t->completion), std::nullopt, std::nullopt, makeError(code, detail));
            return;
        }
        long status = 0;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
        // Only three-digit codes count as an HTTP answer, so 404 and 500 still deliver their body
        // and status, while a status left at 0 is reported as an error.
        if (status < 100 || status > 999) {
            complete(std::move(t->completion), std::nullopt, std::nullopt,
                     makeError(ErrorCode::badServerResponse, "no HTTP status"));
            return;
        }
        complete(std::move(t->completion), std::move(t->body), static_cast<int>(status), std::nullopt);
    }

    // Reports cancelled with no data and no status. The transfer and its easy handle are freed
    // here on the worker, after the completion has moved into the queue.
    void cancel(std::unique_ptr<Transfer> t) {
        complete(std::move(t->completion), std::nullopt, std::nullopt, makeError(ErrorCode::cancelled));
    }

    // Each round takes the handed-over transfers and checks for a stop. It then adds the new
    // handles, lets curl make progress, finishes every completed handle, and polls for up to a
    // second. active maps each easy handle back to the Transfer that owns it.
    void runWorker() {
        std::map<CURL*, std::unique_ptr<Transfer>> active;
        for (;;) {
            std::vector<std::unique_ptr<Transfer>> arriving;
            bool stop = false;
            {
                std::lock_guard lock(mutex);
                arriving.swap(incoming);
                stop = stopping;
            }
            // On a stop, transfers not yet added and those in flight are all cancelled before the
            // thread returns, each completion queued once; the destructor then joins the worker.
            if (stop) {
                for (auto& t : arriving) cancel(std::move(t));
                for (auto& [easy, t] : active) {
                    // Removed from the multi handle before the Transfer frees the easy handle.
                    curl_multi_remove_handle(multi, easy);
                    cancel(std::move(t));
                }
                return;
            }
            for (auto& t : arriving) {
                CURL* easy = t->easy;
                // A handle the multi handle refuses fails as unknown; its transfer stays in
                // arriving and is freed when arriving goes out of scope at the end of the round.
                if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
                    complete(std::move(t->completion), std::nullopt, std::nullopt,
                             makeError(ErrorCode::unknown, "the transfer could not be started"));
                    continue;
                }
                active.emplace(easy, std::move(t));
            }

            int running = 0;
            // The running count is not used; finished transfers are found through
            // curl_multi_info_read instead.
            curl_multi_perform(multi, &running);
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
                if (message->msg != CURLMSG_DONE) continue;
                CURL* easy = message->easy_handle;
                CURLcode result = message->data.result;  // read before removal invalidates the message
                curl_multi_remove_handle(multi, easy);
                auto it = active.find(easy);
                if (it == active.end()) continue;
                // finish takes the Transfer out of the map entry, so the erase afterwards only
                // drops an empty pointer.
                finish(std::move(it->second), result);
                active.erase(it);
            }
            // Woken early by curl_multi_wakeup when a request arrives or the session goes away.
            if (curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));  // never spin on a broken poll
        }
    }

    // Runs queued blocks one at a time, in the order they were posted. It returns only once
    // callbacksFinishing is set and the queue is empty, so every block queued before shutdown
    // still runs, including the cancellations posted by the stopping worker. A throwing block is
    // logged and the loop carries on.
    void runCallbacks() {
        for (;;) {
            std::function<void()> block;
            {
                std::unique_lock lock(callbackMutex);
                callbackReady.wait(lock, [&] { return !callbacks.empty() || callbacksFinishing; });
                if (callbacks.empty()) return;
                block = std::move(callbacks.front());
                callbacks.pop_front();
            }
            try {
                block();
            } catch (const std::exception& e) {
                log::nslog(std::string("HTTP completion handler threw: ") + e.what());
            } catch (...) {
                log::nslog("HTTP completion handler threw");
            }
            // Freed here, on this thread: it may hold the last reference to the session.
            block = nullptr;
        }
    }
};

// Supplies the private Passkey so that make_shared can reach the public constructor.
std::shared_ptr<Session> Session::make(SessionConfiguration configuration) {
    return std::make_shared<Session>(Passkey{}, std::move(configuration));
}

Session::Session(Passkey, SessionConfiguration configuration)
    : configuration_(std::move(configuration)), core_(std::make_shared<Core>()) {
    // Runs before any curl handle exists, on the thread that makes the first session.
    std::call_once(curlInitialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The order matters. The destructor sets stopping and wakes the worker, then joins it so that
// every cancellation is already queued. Only then is the callback thread told to finish and joined
// or detached. A session that never started its threads has nothing to stop.
Session::~Session() {
    {
        std::lock_guard lock(core_->mutex);
        if (!core_->started) return;
        core_->stopping = true;
    }
    // Wakes a worker blocked in curl_multi_poll so it sees stopping at once rather than after up
    // to a second.
    curl_multi_wakeup(core_->multi);
    // The worker never waits for the callback thread, so joining it is safe from there too.
    core_->worker.join();
    {
        std::lock_guard lock(core_->callbackMutex);
        core_->callbacksFinishing = true;
    }
    core_->callbackReady.notify_all();
    // A thread cannot join itself; comparing ids detects a destructor running inside a completion
    // or a queued block.
    if (core_->callbackThread.get_id() == std::this_thread::get_id()) {
        // The last reference went inside a completion: the thread finishes the queue after it returns, and
        // its own reference keeps the core alive until then.
        core_->callbackThread.detach();
    } else {
        core_->callbackThread.join();
    }
}

// Makes the multi handle before either thread, because the worker uses it at once and callers wake
// it. The callback thread starts first. If starting the worker throws, the callback thread is told
// to finish and joined before the exception goes on, and started stays false.
void Session::startThreads() {
    // Called with core_->mutex held.
    if (core_->started) return;
    core_->multi = curl_multi_init();
    if (!core_->multi) throw std::runtime_error("curl_multi_init failed");
    core_->callbackThread = platform::thread::start([core = core_] { core->runCallbacks(); });
    try {
        core_->worker = platform::thread::start([core = core_] { core->runWorker(); });
    } catch (...) {
        {
            std::lock_guard lock(core_->callbackMutex);
            core_->callbacksFinishing = true;
        }
        core_->callbackReady.notify_all();
        core_->callbackThread.join();
        throw;
    }
    core_->started = true;
}

// Builds the transfer on the caller's thread, outside any lock, then starts the threads if needed
// and hands the transfer over under the mutex. An unusable request still starts the threads,
// because its failure goes through the callback queue like any other completion.
void Session::startDataTask(Request request, Completion completion) {
    auto transfer = std::make_unique<Transfer>();
    // A request without a completion still runs, as a data task without a handler does.
    transfer->completion = completion ? std::move(completion) : [](auto&&...) {};
    std::optional<TransportError> unusable = transfer->prepare(request, configuration_);
    {
        std::lock_guard lock(core_->mutex);
        startThreads();
        if (!unusable) core_->incoming.push_back(std::move(transfer));
    }
    if (unusable) {
        // Posted after the lock is released; transfer still owns whatever was prepared and frees
        // it when it leaves scope here.
        core_->complete(std::move(transfer->completion), std::nullopt, std::nullopt, std::move(*unusable));
        return;
    }
    // Wakes the worker's poll so the new transfer is added now rather than after up to a second.
    curl_multi_wakeup(core_->multi);
}

// An empty block is dropped without starting the threads; any other block starts them, since the
// callback thread must exist to run it.
void Session::runOnCallbackThread(std::function<void()> block) {
    if (!block) return;
    {
        std::lock_guard lock(core_->mutex);
        startThreads();
    }
    core_->post(std::move(block));
}

}  // namespace platform::http
