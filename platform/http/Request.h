// One HTTP GET as NSURLRequest describes it: the URL, the header fields and the idle time-out.
//
// A plain value; copy it freely between threads.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace platform::http {

struct Request {
    std::string url;
    // Sent in this order. A name or value holding CR, LF or NUL, or a name holding ':', fails the request
    // with badURL instead of letting a value smuggle in header lines of its own.
    std::vector<std::pair<std::string, std::string>> headerFields;
    // NSURLRequest's timeoutInterval: the request fails when no byte has moved for this long, and when the
    // connection is not up within it. Zero or less means NSURLRequest's default, 60 seconds.
    std::chrono::milliseconds timeout = std::chrono::seconds(60);
};

}  // namespace platform::http
