#include "host/http_transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/url.h"
#include "host/endpoints.h"

namespace vpn {

namespace {

bool curl_ready() {
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ready;
}

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

// Header lines carry the bearer token, so their copies are wiped before they are freed.
struct SlistDeleter {
    void operator()(curl_slist* list) const {
        for (curl_slist* node = list; node != nullptr; node = node->next) {
            wipe_memory(node->data, std::strlen(node->data));
        }
        curl_slist_free_all(list);
    }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// A line that cannot be added (out of memory) is left out; the list stays whole.
void append_line(Slist& list, const char* line) {
    curl_slist* grown = curl_slist_append(list.get(), line);
    if (grown != nullptr) {
        list.release();
        list.reset(grown);
    }
}

// Per-request state seen by the callbacks.
struct Exchange {
    std::chrono::steady_clock::time_point started;
    bool head_complete = false;
    int interim_status = 0;
    std::chrono::nanoseconds head_elapsed{0};
    SecureBytes body;
    std::size_t body_limit = max_reply_body_bytes;
    bool too_large = false;
    std::optional<SecureString> location;
};

bool is_location_header(std::string_view line) {
    constexpr std::string_view name = "location:";
    if (line.size() < name.size()) {
        return false;
    }
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = line[i];
        if ((c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c) != name[i]) {
            return false;
        }
    }
    return true;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& exchange = *static_cast<Exchange*>(user);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // A new status line: an interim 1xx head or the final one. The last one wins.
        exchange.head_complete = false;
        exchange.location.reset();
        const std::size_t space = line.find(' ');
        exchange.interim_status = 0;
        if (space != std::string_view::npos && line.size() >= space + 4) {
            exchange.interim_status = (line[space + 1] - '0') * 100 + (line[space + 2] - '0') * 10 +
                                      (line[space + 3] - '0');
        }
    } else if (line == "\r\n" || line == "\n") {
        // Trailers of a chunked body end with a blank line too; the head ended at the first one.
        if (exchange.interim_status >= 200 && !exchange.head_complete) {
            exchange.head_complete = true;
            exchange.head_elapsed = std::chrono::steady_clock::now() - exchange.started;
        }
    } else if (!exchange.head_complete && is_location_header(line)) {
        std::string_view value = line.substr(std::string_view("location:").size());
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
            value.remove_prefix(1);
        }
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n' ||
                                  value.back() == ' ' || value.back() == '\t')) {
            value.remove_suffix(1);
        }
        exchange.location.emplace(value);
    }
    return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& exchange = *static_cast<Exchange*>(user);
    const size_t length = size * count;
    if (exchange.body.size() + length > exchange.body_limit) {
        exchange.too_large = true;
        return 0;  // aborts the transfer
    }
    exchange.body.insert(exchange.body.end(), data, data + length);
    return length;
}

// libcurl's own time-out, or a socket error that says the operating system timed out.
bool is_timeout(CURLcode code, long os_errno) {
    if (code == CURLE_OPERATION_TIMEDOUT) {
        return true;
    }
    const bool socket_failure =
        code == CURLE_COULDNT_CONNECT || code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR;
    return socket_failure && os_errno == ETIMEDOUT;
}

// Header lines carry tokens, so the line is built in a wiped buffer.
Slist header_list(const HttpRequest& request) {
    Slist headers;
    SecureString line;
    for (const auto& [name, value] : request.headers) {
        line.assign(name);
        line += ": ";
        line += value;
        append_line(headers, line.c_str());
    }
    // An empty "Expect:" keeps libcurl from waiting for a 100-continue on larger bodies.
    append_line(headers, "Expect:");
    return headers;
}

// This request's own settings: URL, method and body, headers, and the callbacks that fill
// `exchange`. The handle keeps pointers to `headers` and the body until they are cleared.
bool set_request(CURL* h, const HttpRequest& request, const Slist& headers, Exchange& exchange,
                 const SecureString& empty_body) {
    bool set = true;
    set &= curl_easy_setopt(h, CURLOPT_URL, request.url.c_str()) == CURLE_OK;
    set &= curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK;
    set &= curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header) == CURLE_OK;
    set &= curl_easy_setopt(h, CURLOPT_HEADERDATA, &exchange) == CURLE_OK;
    set &= curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK;
    set &= curl_easy_setopt(h, CURLOPT_WRITEDATA, &exchange) == CURLE_OK;
    if (request.method == HttpMethod::post) {
        const SecureString& body = request.body ? *request.body : empty_body;
        set &= curl_easy_setopt(h, CURLOPT_POST, 1L) == CURLE_OK;
        set &= curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                                static_cast<curl_off_t>(body.size())) == CURLE_OK;
        set &= curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data()) == CURLE_OK;
    } else {
        set &= curl_easy_setopt(h, CURLOPT_HTTPGET, 1L) == CURLE_OK;
    }
    return set;
}

// The reply once a final head arrived; what became of the body follows from the transfer's end.
HttpReply reply_of(Exchange& exchange, CURLcode result, long status) {
    HttpReply reply;
    reply.status = static_cast<int>(status != 0 ? status : exchange.interim_status);
    reply.head_elapsed = exchange.head_elapsed;
    reply.body = std::move(exchange.body);
    reply.location = std::move(exchange.location);
    if (exchange.too_large) {
        reply.body_state = BodyState::too_large;
    } else if (result != CURLE_OK) {
        reply.body_state = BodyState::broken;
    }
    return reply;
}

class CurlTransport : public HttpTransport {
public:
    explicit CurlTransport(HttpTransportConfig config) : config_(std::move(config)) {
        for (const ConnectTo& route : config_.connect_to) {
            const std::string entry = route.host + ":" + std::to_string(route.port) + ":" +
                                      route.to_host + ":" + std::to_string(route.to_port);
            append_line(connect_to_, entry.c_str());
        }
    }

    Result<HttpReply> send(HttpRequest request) override {
        // Only https leaves the process; libcurl's protocol list is the second fence.
        auto url = parse_url_head(request.url);
        if (url.is_error() || url->scheme != "https") {
            wipe_request(request);
            return codes::api_unreachable;
        }
        EasyHandle easy = take_handle();
        if (!easy) {
            wipe_request(request);
            return codes::api_unreachable;
        }
        Exchange exchange;
        exchange.body_limit =
            std::min(request.body_limit.value_or(max_reply_body_bytes), max_reply_body_bytes);
        const Slist headers = header_list(request);
        CURL* h = easy.get();
        const auto total = request.total_timeout.value_or(config_.total_timeout);
        if (!set_connection_policy(h, total) ||
            !set_request(h, request, headers, exchange, empty_body_)) {
            wipe_request(request);
            return codes::api_unreachable;
        }

        exchange.started = std::chrono::steady_clock::now();
        const CURLcode result = curl_easy_perform(h);
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        long os_errno = 0;
        curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
        // The handle keeps pointers to this request's lists and body: clear them before reuse.
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
        wipe_request(request);
        give_back(std::move(easy));

        if (!exchange.head_complete) {
            return is_timeout(result, os_errno) ? codes::timeout : codes::api_unreachable;
        }
        return reply_of(exchange, result, status);
    }

private:
    // The same for every request: https only, no proxy, redirect, netrc or signal, peer and host
    // name verified, the time-outs, and the trust store and routes a development build names.
    bool set_connection_policy(CURL* h, std::chrono::milliseconds total) {
        bool set = true;
        set &= curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK;
        set &= curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK;
        set &= curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK;
        // An empty proxy and "*" for no-proxy: neither settings nor environment variables count.
        set &= curl_easy_setopt(h, CURLOPT_PROXY, "") == CURLE_OK;
        set &= curl_easy_setopt(h, CURLOPT_NOPROXY, "*") == CURLE_OK;
        set &=
            curl_easy_setopt(h, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED)) == CURLE_OK;
        set &= curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK;
        set &= curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK;
        set &= curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
        set &= curl_easy_setopt(h, CURLOPT_VERBOSE, 0L) == CURLE_OK;
        set &= curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                                static_cast<long>(config_.connect_timeout.count())) == CURLE_OK;
        set &=
            curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count())) == CURLE_OK;
        if (config_.trusted_ca_pem) {
            curl_blob blob{config_.trusted_ca_pem->data(), config_.trusted_ca_pem->size(),
                           CURL_BLOB_NOCOPY};
            set &= curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob) == CURLE_OK;
            // The built-in folder would otherwise still be searched next to the blob.
            set &= curl_easy_setopt(h, CURLOPT_CAPATH, nullptr) == CURLE_OK;
        }
        if (connect_to_) {
            set &= curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to_.get()) == CURLE_OK;
        }
        return set;
    }

    static void wipe_request(HttpRequest& request) {
        request.body.reset();
        request.headers.clear();
    }

    // Easy handles keep their connections alive between requests; each is used by one thread
    // at a time.
    EasyHandle take_handle() {
        {
            std::lock_guard lock(mutex_);
            if (!idle_.empty()) {
                EasyHandle easy = std::move(idle_.back());
                idle_.pop_back();
                return easy;
            }
        }
        return EasyHandle(curl_easy_init());
    }

    void give_back(EasyHandle easy) {
        std::lock_guard lock(mutex_);
        if (idle_.size() < 8) {
            idle_.push_back(std::move(easy));
        }
    }

    HttpTransportConfig config_;
    Slist connect_to_;
    const SecureString empty_body_;
    std::mutex mutex_;
    std::vector<EasyHandle> idle_;
};

}  // namespace

HttpTransportConfig production_http_config() {
    HttpTransportConfig config;
    // Only a development build names a CA file; an unreadable one leaves an empty trust list, so
    // nothing is trusted rather than everything the system trusts.
    Endpoints endpoints = resolve_endpoints();
    if (auto ca_file = endpoints.trusted_ca_file) {
        std::ifstream in(*ca_file, std::ios::binary);
        std::ostringstream pem;
        pem << in.rdbuf();
        config.trusted_ca_pem = pem.str();
    }
    config.connect_to = std::move(endpoints.connect_to);
    return config;
}

Result<std::shared_ptr<HttpTransport>> make_curl_transport(HttpTransportConfig config) {
    if (!curl_ready()) {
        return codes::unavailable;
    }
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (info == nullptr || (info->features & CURL_VERSION_SSL) == 0) {
        return codes::unavailable;
    }
    return std::shared_ptr<HttpTransport>(std::make_shared<CurlTransport>(std::move(config)));
}

}  // namespace vpn
