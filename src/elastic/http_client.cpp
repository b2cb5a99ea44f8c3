#include "elastic/http_client.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <mutex>

#include "base/unicode.h"

namespace corvel {

namespace {

// libcurl is opened on first use rather than linked: it brings about twenty
// libraries of its own (TLS, Kerberos, LDAP, SSH, ...) whose loading and
// relocation cost every start of the program some 10 ms, while only runs
// that index talk HTTP. The entry points are looked up once; libcurl's
// headers still give their types.
struct CurlApi {
    decltype(&curl_global_init) global_init;
    decltype(&curl_easy_init) easy_init;
    decltype(&curl_easy_cleanup) easy_cleanup;
    decltype(&curl_easy_reset) easy_reset;
    decltype(&curl_easy_setopt) setopt;
    decltype(&curl_easy_getinfo) getinfo;
    decltype(&curl_easy_perform) perform;
    decltype(&curl_easy_strerror) easy_strerror;
    decltype(&curl_slist_append) slist_append;
    decltype(&curl_slist_free_all) slist_free_all;
};

struct CurlLoad {
    CurlApi api{};
    std::string error;  // empty once loaded and initialised
};

template <class Fn>
bool find_symbol(void* library, const char* name, Fn& out) {
    out = reinterpret_cast<Fn>(::dlsym(library, name));
    return out != nullptr;
}

CurlLoad open_curl() {
    CurlLoad load;
    // Never closed: connections and TLS state live until the process ends.
    void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* why = ::dlerror();
        load.error = std::string("libcurl could not be loaded: ") + (why ? why : "unknown error");
        return load;
    }
    CurlApi& a = load.api;
    const bool found = find_symbol(library, "curl_global_init", a.global_init) &&
                       find_symbol(library, "curl_easy_init", a.easy_init) &&
                       find_symbol(library, "curl_easy_cleanup", a.easy_cleanup) &&
                       find_symbol(library, "curl_easy_reset", a.easy_reset) &&
                       find_symbol(library, "curl_easy_setopt", a.setopt) &&
                       find_symbol(library, "curl_easy_getinfo", a.getinfo) &&
                       find_symbol(library, "curl_easy_perform", a.perform) &&
                       find_symbol(library, "curl_easy_strerror", a.easy_strerror) &&
                       find_symbol(library, "curl_slist_append", a.slist_append) &&
                       find_symbol(library, "curl_slist_free_all", a.slist_free_all);
    if (!found) {
        load.error = "libcurl lacks an entry point";
    } else if (a.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        load.error = "libcurl could not be initialised";
    }
    return load;
}

const CurlLoad& curl() {
    static std::once_flag once;
    static CurlLoad load;
    std::call_once(once, [] { load = open_curl(); });
    return load;
}

const CurlApi& api() { return curl().api; }

struct CurlDeleter {
    void operator()(CURL* handle) const { api().easy_cleanup(handle); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { api().slist_free_all(list); }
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

// [start, end) of the user part ("user:password" or "token") of the URL, if
// any. A well-formed URL has it in the authority, before the first '/', '?'
// or '#'; otherwise an '@' further on may end a password that holds one of
// those characters raw, and is taken as the end of the user part.
bool user_part(std::string_view url, std::size_t& start, std::size_t& end) {
    std::size_t scheme = url.find("://");
    start = scheme == std::string_view::npos ? 0 : scheme + 3;
    std::size_t authority_end = url.find_first_of("/?#", start);
    std::string_view authority =
        url.substr(start, authority_end == std::string_view::npos ? std::string_view::npos
                                                                  : authority_end - start);
    std::size_t at = authority.rfind('@');
    if (at == std::string_view::npos) {
        const std::size_t last = url.rfind('@');
        if (last == std::string_view::npos || last < start) return false;
        at = last - start;
    }
    end = start + at;
    return true;
}

// "user:***" or "***" for a user part.
std::string masked_user_part(std::string_view user_part) {
    const std::size_t colon = user_part.find(':');
    if (colon == std::string_view::npos) return "***";
    return std::string(user_part.substr(0, colon)) + ":***";
}

void replace_all(std::string& text, std::string_view what, std::string_view with) {
    if (what.empty()) return;
    std::string out;
    std::size_t pos = 0;
    for (std::size_t hit; (hit = text.find(what, pos)) != std::string::npos;) {
        out.append(text, pos, hit - pos);
        out += with;
        pos = hit + what.size();
    }
    out.append(text, pos);
    text = std::move(out);
}

// Called by libcurl about once a second, and more often while data moves.
int check_cancel(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* cancel = static_cast<const std::atomic<bool>*>(user);
    return cancel != nullptr && cancel->load() ? 1 : 0;
}

}  // namespace

struct HttpClient::Handle {
    std::unique_ptr<CURL, CurlDeleter> curl;
};

std::string load_http_library() { return curl().error; }

HttpClient::HttpClient(HttpLimits limits, const std::atomic<bool>* cancel)
    : handle_(std::make_unique<Handle>()), limits_(limits), cancel_(cancel) {
    if (curl().error.empty()) handle_->curl.reset(api().easy_init());
}

HttpClient::~HttpClient() = default;

Result<HttpResponse> HttpClient::send(const HttpRequest& request) {
    if (const std::string& error = curl().error; !error.empty()) return make_error(error);
    CURL* handle = handle_->curl.get();
    if (!handle) return make_error("HTTP client could not be initialised");
    const CurlApi& c = api();
    // Reset clears the options of the previous request but keeps its open
    // connection for the next one.
    c.easy_reset(handle);
    char error_text[CURL_ERROR_SIZE] = {0};
    Body body;
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    auto add_header = [&](const char* line) {
        curl_slist* next = c.slist_append(headers.get(), line);
        if (next) {
            (void)headers.release();
            headers.reset(next);
        }
    };

    c.setopt(handle, CURLOPT_URL, request.url.c_str());
    c.setopt(handle, CURLOPT_NOSIGNAL, 1L);
    c.setopt(handle, CURLOPT_ERRORBUFFER, error_text);
    c.setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    c.setopt(handle, CURLOPT_MAXREDIRS, 10L);
    c.setopt(handle, CURLOPT_WRITEFUNCTION, &collect);
    c.setopt(handle, CURLOPT_WRITEDATA, &body);
    // Credentials in the URL are sent as basic authentication, which is
    // libcurl's default for a user part; they are not resent to another
    // host after a redirect.
    c.setopt(handle, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    // Bounded in time: a server that accepts and never answers, or answers
    // a byte at a time, costs a request, not the run.
    auto millis = [](std::chrono::milliseconds d) {
        return static_cast<long>(std::clamp<std::int64_t>(d.count(), 1, 1'000'000'000));
    };
    c.setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, millis(limits_.connect));
    c.setopt(handle, CURLOPT_TIMEOUT_MS, millis(limits_.total));
    c.setopt(handle, CURLOPT_LOW_SPEED_LIMIT, kStallBytesPerSecond);
    c.setopt(handle, CURLOPT_LOW_SPEED_TIME,
             static_cast<long>(std::clamp<std::int64_t>(limits_.stall.count(), 1, 1'000'000)));
    if (cancel_ != nullptr) {
        c.setopt(handle, CURLOPT_XFERINFOFUNCTION, &check_cancel);
        c.setopt(handle, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(cancel_));
        c.setopt(handle, CURLOPT_NOPROGRESS, 0L);
    }

    if (request.method == "HEAD") {
        c.setopt(handle, CURLOPT_NOBODY, 1L);
    } else if (request.method == "GET") {
        c.setopt(handle, CURLOPT_HTTPGET, 1L);
    } else {
        if (request.method != "POST") {
            c.setopt(handle, CURLOPT_CUSTOMREQUEST, std::string(request.method).c_str());
        }
        c.setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
        c.setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        // Without this libcurl waits for "100 Continue" before large bodies.
        add_header("Expect:");
    }
    std::string content_type;
    if (!request.content_type.empty()) {
        content_type = "Content-Type: " + std::string(request.content_type);
        add_header(content_type.c_str());
    }
    if (headers) c.setopt(handle, CURLOPT_HTTPHEADER, headers.get());

    if (cancel_ != nullptr && cancel_->load()) {
        return make_error(ErrorKind::interrupted, "request not sent: the run is stopping");
    }
    const CURLcode code = c.perform(handle);
    if (code != CURLE_OK) {
        std::string text =
            error_text[0] ? std::string(error_text) : std::string(c.easy_strerror(code));
        const ErrorKind kind = code == CURLE_ABORTED_BY_CALLBACK  ? ErrorKind::interrupted
                               : code == CURLE_OPERATION_TIMEDOUT ? ErrorKind::timeout
                                                                  : ErrorKind::io;
        return make_error(kind, mask_credentials(text, request.url));
    }
    HttpResponse response;
    c.getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
    if (!body.too_large) response.body = std::move(body.text);
    return response;
}

std::string cut_body(std::string_view body, std::size_t chars) {
    std::string out = truncate_chars(body, chars);
    if (out.size() < body.size()) out += "...";
    return out;
}

std::string mask_url(std::string_view url) {
    std::size_t start = 0, end = 0;
    if (!user_part(url, start, end)) return std::string(url);
    std::string out(url.substr(0, start));
    out += masked_user_part(url.substr(start, end - start));
    out += url.substr(end);
    return out;
}

std::string mask_credentials(std::string_view text, std::string_view url) {
    std::size_t start = 0, end = 0;
    std::string out(text);
    if (!user_part(url, start, end)) return out;
    const std::string_view secret = url.substr(start, end - start);
    replace_all(out, secret, masked_user_part(secret));
    // The password (or token) alone, as an error may quote a piece of the
    // URL; too short a text would mask ordinary words.
    const std::size_t colon = secret.find(':');
    const std::string_view alone =
        colon == std::string_view::npos ? secret : secret.substr(colon + 1);
    if (alone.size() >= 4) replace_all(out, alone, "***");
    return out;
}

}  // namespace corvel
