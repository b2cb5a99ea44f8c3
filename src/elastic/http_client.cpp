#include "elastic/http_client.h"

#include <curl/curl.h>

#include <mutex>

namespace corvel {

namespace {

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct Body {
    std::string text;
    bool too_large = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    auto* body = static_cast<Body*>(user);
    const std::size_t n = size * count;
    if (!body->too_large) {
        if (body->text.size() + n > kMaxResponseBody) {
            body->too_large = true;
            body->text.clear();
            body->text.shrink_to_fit();
        } else {
            body->text.append(data, n);
        }
    }
    return n;  // keep reading so that the status is still known
}

// [start, end) of the user part ("user:password") of the URL, if any.
bool user_part(std::string_view url, std::size_t& start, std::size_t& end) {
    std::size_t scheme = url.find("://");
    start = scheme == std::string_view::npos ? 0 : scheme + 3;
    std::size_t authority_end = url.find_first_of("/?#", start);
    std::string_view authority =
        url.substr(start, authority_end == std::string_view::npos ? std::string_view::npos
                                                                  : authority_end - start);
    std::size_t at = authority.rfind('@');
    if (at == std::string_view::npos) return false;
    end = start + at;
    return true;
}

}  // namespace

struct HttpClient::Handle {
    std::unique_ptr<CURL, CurlDeleter> curl;
};

HttpClient::HttpClient() : handle_(std::make_unique<Handle>()) {
    global_init();
    handle_->curl.reset(curl_easy_init());
}

HttpClient::~HttpClient() = default;

Result<HttpResponse> HttpClient::send(const HttpRequest& request) {
    CURL* curl = handle_->curl.get();
    if (!curl) return make_error("HTTP client could not be initialised");
    // Reset clears the options of the previous request but keeps its open
    // connection for the next one.
    curl_easy_reset(curl);
    char error_text[CURL_ERROR_SIZE] = {0};
    Body body;
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    auto add_header = [&](const char* line) {
        curl_slist* next = curl_slist_append(headers.get(), line);
        if (next) {
            (void)headers.release();
            headers.reset(next);
        }
    };

    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    // Credentials in the URL are sent as basic authentication, which is
    // libcurl's default for a user part; they are not resent to another
    // host after a redirect.
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));

    if (request.method == "HEAD") {
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (request.method == "GET") {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else {
        if (request.method != "POST") {
            curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, std::string(request.method).c_str());
        }
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
        // Without this libcurl waits for "100 Continue" before large bodies.
        add_header("Expect:");
    }
    std::string content_type;
    if (!request.content_type.empty()) {
        content_type = "Content-Type: " + std::string(request.content_type);
        add_header(content_type.c_str());
    }
    if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());

    const CURLcode code = curl_easy_perform(curl);
    if (code != CURLE_OK) {
        std::string text =
            error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(code));
        return make_error(mask_credentials(text, request.url));
    }
    HttpResponse response;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    if (!body.too_large) response.body = std::move(body.text);
    return response;
}

std::string mask_url(std::string_view url) {
    std::size_t start = 0, end = 0;
    if (!user_part(url, start, end)) return std::string(url);
    std::size_t colon = url.substr(start, end - start).find(':');
    if (colon == std::string_view::npos) return std::string(url);
    std::string out(url.substr(0, start + colon + 1));
    out += "***";
    out += url.substr(end);
    return out;
}

std::string mask_credentials(std::string_view text, std::string_view url) {
    std::size_t start = 0, end = 0;
    if (!user_part(url, start, end)) return std::string(text);
    std::string_view secret = url.substr(start, end - start);
    if (secret.find(':') == std::string_view::npos) return std::string(text);
    const std::string replacement = std::string(secret.substr(0, secret.find(':'))) + ":***";
    std::string out;
    std::size_t pos = 0;
    while (true) {
        std::size_t hit = text.find(secret, pos);
        if (hit == std::string_view::npos) break;
        out += text.substr(pos, hit - pos);
        out += replacement;
        pos = hit + secret.size();
    }
    out += text.substr(pos);
    return out;
}

}  // namespace corvel
