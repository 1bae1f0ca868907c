/*
 * Gives each ErrorCode its fixed human-readable wording, which makeError in the session puts at
 * the start of every error description.
 */
#include "platform/http/TransportError.h"

namespace platform::http {

// unknown breaks out of the switch to share the fallback text. That text also covers any value
// outside the listed enumerators, such as an integer cast to ErrorCode.
std::string_view describe(ErrorCode code) {
    switch (code) {
        case ErrorCode::cancelled: return "cancelled";
        case ErrorCode::badURL: return "bad URL";
        case ErrorCode::timedOut: return "The request timed out.";
        case ErrorCode::unsupportedURL: return "unsupported URL";
        case ErrorCode::cannotFindHost: return "A server with the specified hostname could not be found.";
        case ErrorCode::cannotConnectToHost: return "Could not connect to the server.";
        case ErrorCode::networkConnectionLost: return "The network connection was lost.";
        case ErrorCode::httpTooManyRedirects: return "too many HTTP redirects";
        case ErrorCode::badServerResponse: return "The server returned a bad response.";
        case ErrorCode::dataLengthExceedsMaximum: return "resource exceeds maximum size";
        case ErrorCode::secureConnectionFailed:
            return "An SSL error has occurred and a secure connection to the server cannot be made.";
        case ErrorCode::serverCertificateUntrusted: return "The certificate for this server is invalid.";
        case ErrorCode::unknown: break;
    }
    return "An unknown error occurred.";
}

}  // namespace platform::http
