/*
 * Fetches the release feed with libcurl and turns each outcome, from a failed connection to a
 * malformed field, into either a FeedRelease or a FetchError. fetch_release_feed sets up one
 * handle per call and lets on_body gather the reply in a Body on its own stack. It then judges the
 * result in a fixed order: HTTP status, size limit, cut-off reply, client error, and last the JSON
 * in read_release_feed. The only state that calls share is the one-time start of libcurl.
 */
#include "gui/services/update_fetch.hpp"

#include <curl/curl.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>

#include "core/text.hpp"
#include "gui/commands/app_env.hpp"
#include "gui/commands/site.hpp"

namespace wm::gui {

namespace embedded {
extern const unsigned char root_certificates[];
extern const size_t root_certificates_size;
}  // namespace embedded

std::string_view builtin_root_certificates() {
    return {reinterpret_cast<const char*>(embedded::root_certificates),
            embedded::root_certificates_size};
}

// Only the Network text is shortened here, to 300 characters; the Tls and Other texts go in whole.
// A NoInfo error carries no text, so its sentence is built from the status, as in "(HTTP 404)".
std::string FetchError::message() const {
    const std::string site(kSiteHost);
    switch (kind) {
        case Kind::NoInfo:
            return site + " has no update information yet (HTTP " + std::to_string(status) + ")";
        case Kind::Tls:
            return "secure connection to " + site + " failed (" + text +
                   ") \u2014 a TLS-intercepting proxy?";
        case Kind::Other:
            return "unexpected reply from " + site + " (" + text + ")";
        case Kind::Network:
            return "Could not reach " + site + " (" + truncate_chars(text, 300) + "). Will retry.";
    }
    // Each enumerator returns above; this line is reached only when kind holds a value outside the
    // enum.
    return text;
}

namespace {

FetchError other(std::string text) {
    return {FetchError::Kind::Other, 0, std::move(text)};
}
FetchError network(std::string text) {
    return {FetchError::Kind::Network, 0, std::move(text)};
}

std::string timed_out_text() {
    return "timed out after " + std::to_string(kFetchTimeoutSecs) + " s";
}

// The scan runs on after a match, so {"version":"1","version":"2"} gives "2". The pointer leads
// into `object` and is valid only while that object lives unchanged.
const json::Value* last_member(const json::Value& object, std::string_view key) {
    const json::Value* found = nullptr;
    for (const json::Member& m : object.members)
        if (m.key == key) found = &m.value;
    return found;
}

// The handle is borrowed so that on_body can ask for the status during the transfer. The overflow
// flag is needed because both of on_body's refusals look the same to libcurl: a write error.
struct Body {
    std::string bytes;
    bool overflow = false;
    CURL* handle = nullptr;
};

// Returning fewer bytes than were offered makes libcurl stop with CURLE_WRITE_ERROR.
// fetch_release_feed expects that code and looks at the status and the overflow flag to learn the
// cause.
size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* body = static_cast<Body*>(user);
    size_t n = size * count;
    long status = 0;
    curl_easy_getinfo(body->handle, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) return 0;  // only the status matters; stop reading
    // The limit is inclusive and tested before appending: with 65000 bytes held, a chunk of 536
    // still fits, while one of 537 is refused whole.
    if (body->bytes.size() + n > kFeedMaxBytes) {
        body->overflow = true;
        return 0;
    }
    body->bytes.append(data, n);
    return n;
}

bool is_tls_failure(CURLcode code) {
    switch (code) {
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CLIENTCERT:
        case CURLE_USE_SSL_FAILED:
            return true;
        default:
            return false;
    }
}

// Asked only for send and receive errors, where the libcurl code alone does not tell a dropped
// connection from a timeout.
bool is_connection_errno(long e) {
    switch (e) {
        case ECONNREFUSED:
        case ECONNRESET:
        case EHOSTUNREACH:
        case ENETUNREACH:
        case ECONNABORTED:
        case ENOTCONN:
        case ENETDOWN:
        case EPIPE:
            return true;
        default:
            return false;
    }
}

}  // namespace

// The code is sorted in three steps: the network cases in the switch, then the TLS codes, then
// Other for the rest. The code comes in as an int, so the header needs no libcurl types.
FetchError http_error_text(int client_code, long os_errno, const std::string& description) {
    const auto code = static_cast<CURLcode>(client_code);
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return network("host not found");
        case CURLE_COULDNT_CONNECT:
        case CURLE_GOT_NOTHING:
            return network("connection failed");
        case CURLE_OPERATION_TIMEDOUT:
            return network(timed_out_text());
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
            if (is_connection_errno(os_errno)) return network("connection failed");
            // Both values are worded as the time limit, "timed out after 10 s", although libcurl
            // reported a send or receive error.
            if (os_errno == ETIMEDOUT || os_errno == EAGAIN) return network(timed_out_text());
            return network(description);
        default:
            break;
    }
    if (is_tls_failure(code)) return {FetchError::Kind::Tls, 0, description};
    return other(description);
}

namespace {

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

std::optional<std::string> json_str_field(const json::Value& object, std::string_view key) {
    const json::Value* v = last_member(object, key);
    if (!v || !v->is_string()) return std::nullopt;
    std::string_view t = trim_white_space(v->text);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

bool notes_url_allowed(std::string_view url) {
    return is_site_link(url, kSiteHost);
}

// The version is required, and a defect in it fails the whole read. The publication date and the
// notes link are optional: an unusable one is dropped and the release still stands.
FetchResult read_release_feed(std::string_view body) {
    json::Value doc;
    try {
        doc = json::parse(body);
    } catch (const json::SyntaxError& e) {
        return other("not JSON: " + e.message + json::position_suffix(body, e.offset));
    }
    if (!doc.is_object()) return other("not a JSON object");

    const json::Value* version = last_member(doc, "version");
    if (!version || !version->is_string()) return other("no version field");
    // The length is counted in bytes and tested before parsing, so an overlong value is never
    // quoted in the "bad version" text.
    if (version->text.size() > 64) return other("version field too long");
    auto parsed = semver::parse_loose(version->text);
    if (!parsed) return other("bad version " + debug_quoted(version->text));

    FeedRelease release;
    release.version = semver::canonical_text(*parsed);
    release.published = json_str_field(doc, "published");
    // json_str_field has already trimmed the value, so blanks around it do not count towards the
    // 64 bytes.
    if (release.published && release.published->size() > 64) release.published.reset();
    release.notes_url = json_str_field(doc, "notes_url");
    if (release.notes_url && !notes_url_allowed(*release.notes_url)) release.notes_url.reset();
    return release;
}

FetchResult fetch_release_feed(const FetchRequest& request) {
    // Fetches may start on several threads; the once flag makes one of them initialise libcurl
    // while the others wait.
    static std::once_flag init;
    std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return other("cannot start the HTTPS client");
    CURL* c = curl.get();

    // An https address, in whatever letter case, confines redirects to https as well, so the fetch
    // cannot slip down to plain HTTP. An http address leaves both open.
    const bool https_only = ascii_lower(std::string_view(request.url).substr(0, 8)) == "https://";
    const char* protocols = https_only ? "https" : "http,https";
    std::unique_ptr<curl_slist, SlistDeleter> headers(
        curl_slist_append(nullptr, "Accept: application/json"));

    curl_blob roots{};
    roots.data = const_cast<char*>(request.ca_pem.data());
    roots.len = request.ca_pem.size();
    // With the copy flag libcurl keeps its own bytes, so the caller's view need not outlast the
    // option calls.
    roots.flags = CURL_BLOB_COPY;

    char error_buffer[CURL_ERROR_SIZE] = {0};
    Body body;
    body.handle = c;

    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    // Without this libcurl may use signals to time out name lookups, which does not go with a
    // fetch on a worker thread.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, kFetchTimeoutSecs);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 3L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    curl_easy_setopt(c, CURLOPT_USERAGENT, request.user_agent.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    // Only the given roots: libcurl's built-in bundle file and directory are cleared, so no
    // file or environment variable adds trust. A TLS proxy is held to the same roots.
    curl_easy_setopt(c, CURLOPT_CAINFO, static_cast<char*>(nullptr));
    curl_easy_setopt(c, CURLOPT_CAPATH, static_cast<char*>(nullptr));
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &roots);
    curl_easy_setopt(c, CURLOPT_PROXY_CAINFO, static_cast<char*>(nullptr));
    curl_easy_setopt(c, CURLOPT_PROXY_CAPATH, static_cast<char*>(nullptr));
    curl_easy_setopt(c, CURLOPT_PROXY_CAINFO_BLOB, &roots);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);

    CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    std::string description = error_buffer[0] ? error_buffer : curl_easy_strerror(rc);

    // A reply whose head arrived is judged by its status first.
    const bool got_status =
        status != 0 && (rc == CURLE_OK || rc == CURLE_WRITE_ERROR || rc == CURLE_PARTIAL_FILE ||
                        rc == CURLE_RECV_ERROR || rc == CURLE_OPERATION_TIMEDOUT);
    // The status comes before the client code because on_body aborts a reply that is not 200,
    // which leaves a write error behind. A 404 with a body thus becomes NoInfo, a 403 becomes
    // "HTTP 403", and a 200 of 70000 bytes becomes "reply larger than 64 KiB".
    if (got_status) {
        if (status == 404 || (status >= 500 && status <= 599))
            return FetchError{FetchError::Kind::NoInfo, status, {}};
        if (status != 200) return other("HTTP " + std::to_string(status));
        if (body.overflow)
            return other("reply larger than " + std::to_string(kFeedMaxBytes / 1024) + " KiB");
    }
    long os_errno = 0;
    curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &os_errno);
    // A body that broke off after a 200 is an Other error. A timeout at the same point is left to
    // http_error_text, which makes it a Network error.
    if (got_status && (rc == CURLE_PARTIAL_FILE ||
                       (rc == CURLE_RECV_ERROR && os_errno != ETIMEDOUT && os_errno != EAGAIN)))
        return other("reply cut short: " + description);
    if (rc != CURLE_OK) return http_error_text(rc, os_errno, description);
    return read_release_feed(body.bytes);
}

}  // namespace wm::gui
