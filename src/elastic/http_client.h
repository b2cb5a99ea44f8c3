// The HTTP side of indexing, over libcurl: one reusable handle per thread
// (kept-alive connections), TLS with certificate checks, proxies from the
// usual environment variables, credentials taken from the URL's user part
// and sent as basic authentication.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace corvel {

// Response bodies larger than this read as the empty text.
inline constexpr std::size_t kMaxResponseBody = 10 * 1024 * 1024;

struct HttpResponse {
    long status = 0;
    std::string body;  // empty when it exceeded kMaxResponseBody
};

struct HttpRequest {
    std::string_view method;  // GET, HEAD, PUT or POST
    std::string url;
    std::string_view content_type;  // empty: no body and no header
    std::string_view body;
};

// How long one request may take. A server that accepts the connection and
// then says nothing, or answers a byte at a time, would otherwise hold the
// run for ever.
struct HttpLimits {
    std::chrono::milliseconds connect{10000};
    // The whole request, from the connection to the last byte of the answer.
    std::chrono::milliseconds total{300000};
    // Below kStallBytesPerSecond for this long, the request is given up.
    std::chrono::seconds stall{60};
};
inline constexpr long kStallBytesPerSecond = 1024;

// Loads and initialises libcurl once (every later call only returns the
// first answer); the error text, or empty when HTTP can be used. A client
// made without it loads it itself.
std::string load_http_library();

class HttpClient {
public:
    // `cancel`, when given, is polled while a request runs: once it holds
    // true the request ends with an error of kind interrupted.
    explicit HttpClient(HttpLimits limits = {}, const std::atomic<bool>* cancel = nullptr);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // A response of any status, or the transport error text (no response).
    Result<HttpResponse> send(const HttpRequest& request);

private:
    struct Handle;
    std::unique_ptr<Handle> handle_;
    HttpLimits limits_;
    const std::atomic<bool>* cancel_;
};

// The URL as it may be printed: a password in the user part becomes "***"
// ("https://user:***@host:9200"), and so does a user part without one
// ("https://***@host", a token); everything else is kept byte for byte. A
// URL whose password holds a raw '/', '?' or '#' cannot be told apart from
// one with an '@' in its path: both are masked up to the last '@', since a
// path shown in part costs less than a password shown whole.
std::string mask_url(std::string_view url);

// `text` with every occurrence of the URL's user part (and of its password
// or token alone) replaced by the masked form, for error texts that might
// quote the URL or pieces of it.
std::string mask_credentials(std::string_view text, std::string_view url);

// A response body for a message: its first `chars` characters, and "..."
// when there was more.
std::string cut_body(std::string_view body, std::size_t chars);

}  // namespace corvel
