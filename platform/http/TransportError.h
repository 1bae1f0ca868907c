// Why a request got no HTTP answer: NSError in NSURLErrorDomain.
//
// The codes are NSURLErrorDomain's, so that a macOS build passes NSError.code through unchanged.
#pragma once

#include <string>
#include <string_view>

namespace platform::http {

enum class ErrorCode : int {
    unknown = -1,                             // NSURLErrorUnknown
    cancelled = -999,                         // NSURLErrorCancelled: the session went away first
    badURL = -1000,                           // NSURLErrorBadURL: also a header field that cannot be sent
    timedOut = -1001,                         // NSURLErrorTimedOut
    unsupportedURL = -1002,                   // NSURLErrorUnsupportedURL: a scheme other than http(s)
    cannotFindHost = -1003,                   // NSURLErrorCannotFindHost
    cannotConnectToHost = -1004,              // NSURLErrorCannotConnectToHost
    networkConnectionLost = -1005,            // NSURLErrorNetworkConnectionLost
    httpTooManyRedirects = -1007,             // NSURLErrorHTTPTooManyRedirects
    badServerResponse = -1011,                // NSURLErrorBadServerResponse
    dataLengthExceedsMaximum = -1103,         // NSURLErrorDataLengthExceedsMaximum
    secureConnectionFailed = -1200,           // NSURLErrorSecureConnectionFailed
    serverCertificateUntrusted = -1202,       // NSURLErrorServerCertificateUntrusted
};

struct TransportError {
    ErrorCode code = ErrorCode::unknown;
    // NSError.localizedDescription, followed by what the transport said, for the log.
    std::string description;
};

// NSURLError's wording for the code ("The request timed out.").
std::string_view describe(ErrorCode code);

}  // namespace platform::http
