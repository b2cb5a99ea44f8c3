// The HTTP side of indexing, over libcurl: one reusable handle per thread
// (kept-alive connections), TLS with certificate checks, proxies from the
// usual environment variables, credentials taken from the URL's user part
// and sent as basic authentication.
#pragma once

#include <cstddef>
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

// Loads and initialises libcurl once (every later call only returns the
// first answer); the error text, or empty when HTTP can be used. A client
// made without it loads it itself.
std::string load_http_library();

class HttpClient {
public:
    HttpClient();
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // A response of any status, or the transport error text (no response).
    Result<HttpResponse> send(const HttpRequest& request);

private:
    struct Handle;
    std::unique_ptr<Handle> handle_;
};

// The URL as it may be printed: a password in the user part becomes "***"
// ("https://user:***@host:9200"); everything else is kept byte for byte.
std::string mask_url(std::string_view url);

// `text` with every occurrence of the URL's "user:password@" replaced by its
// masked form, for error texts that might quote the URL.
std::string mask_credentials(std::string_view text, std::string_view url);

}  // namespace corvel
