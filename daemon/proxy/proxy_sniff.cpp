/*
 * Extracts a host name from the leading bytes of a connection, keeping no state between calls.
 * sniff_target_host cuts the input to the window and picks a walker by probe: the HTTP one goes
 * line by line, the TLS one steps over length-prefixed fields until it can hand the server_name
 * data to parse_tls_sni. Both routes end in the same syntax check and lower-casing. Incomplete and
 * malformed input give the same empty answer, so a caller cannot tell from it whether more bytes
 * would help.
 */
#include "daemon/proxy/proxy_sniff.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "core/validate.hpp"

namespace wm {

namespace {

// The HTTP notion of white space around header names and values (no vertical tab).
bool is_header_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

std::string_view trim_header_space(std::string_view text) {
    while (!text.empty() && is_header_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_header_space(text.back()))
        text.remove_suffix(1);
    return text;
}

bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

// Big-endian read. The index is not checked, so callers first prove that at + 1 lies inside the
// span. Bytes 01 02 give 258.
uint32_t be16(std::span<const uint8_t> bytes, size_t at) {
    return (uint32_t{bytes[at]} << 8) | bytes[at + 1];
}

uint32_t be24(std::span<const uint8_t> bytes, size_t at) {
    return (uint32_t{bytes[at]} << 16) | (uint32_t{bytes[at + 1]} << 8) | bytes[at + 2];
}

std::string_view as_text(std::span<const uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The value of the first Host header line after the request line.
std::optional<std::string> scan_http_host(std::string_view window) {
    if (window.empty()) return std::nullopt;
    size_t line_end = window.find('\n');
    if (line_end == std::string_view::npos || line_end + 1 == window.size()) return std::nullopt;

    size_t pos = line_end + 1;
    for (;;) {
        // Only lines ended by a newline are read: a window stopping at "Host: exam" would
        // otherwise yield a shortened name.
        line_end = window.find('\n', pos);
        if (line_end == std::string_view::npos) return std::nullopt;  // line not complete yet
        std::string_view line = window.substr(pos, line_end - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) return std::nullopt;  // end of the header block

        size_t colon = line.find(':');
        if (colon != std::string_view::npos && colon != 0) {
            std::string_view name = trim_header_space(line.substr(0, colon));
            if (name.size() == 4 && ascii_iequals(name, "host")) {
                std::string_view value = trim_header_space(line.substr(colon + 1));
                if (!is_valid_utf8(value)) return std::nullopt;
                // Only the first Host line counts, whether or not it is usable.
                return canonical_host(strip_host_port(value));
            }
        }
        if (line_end + 1 == window.size()) return std::nullopt;
        pos = line_end + 1;
    }
}

// The server_name of the ClientHello in the first TLS record of the window.
std::optional<std::string> walk_client_hello(std::span<const uint8_t> window) {
    if (window.size() < 5 || window[0] != 22) return std::nullopt;

    const size_t record_length = be16(window, 3);
    // Bytes of a following record are left out, and a record still arriving is read as far as it
    // goes. With 600 bytes in the window and a record length of 512, available is 517 and
    // after_header 512.
    const size_t available = std::min(window.size(), record_length + 5);  // R (already windowed)
    const size_t after_header = available - 5;                            // A
    if (after_header == 0) return std::nullopt;
    if (window[5] != 1) return std::nullopt;
    if (available < 9) return std::nullopt;

    const size_t handshake_length = be24(window, 6);
    // The 4 covers the handshake type byte and its three length bytes. available is at least 9
    // here, so after_header is at least 4 and the subtraction cannot wrap.
    const size_t body_length = std::min(after_header, handshake_length + 4) - 4;  // C
    std::span<const uint8_t> body = window.subspan(9, body_length);
    // Two version bytes and 32 random bytes come before the session id length at offset 34.
    if (body.size() < 35) return std::nullopt;

    const size_t session_id_length = body[34];
    if (37 + session_id_length > body.size()) return std::nullopt;
    // Lands on the compression length, past the session id and the cipher suites. A 32-byte
    // session id and 4 bytes of suites give 37 + 32 + 4 = 73; one compression method then moves
    // pos to 75. The sum may pass the end, hence the check before body[pos] is read.
    size_t pos = 37 + session_id_length + be16(body, 35 + session_id_length);
    if (pos >= body.size()) return std::nullopt;
    pos += 1 + body[pos];
    if (pos > body.size()) return std::nullopt;
    if (pos + 2 > body.size()) return std::nullopt;

    const size_t extensions_length = be16(body, pos);
    const size_t block_start = pos + 2;
    // Clamped to what has arrived, so a complete server_name extension is found even while later
    // extensions are missing.
    const size_t block_end = std::min(body.size(), block_start + extensions_length);
    std::span<const uint8_t> block = body.subspan(block_start, block_end - block_start);

    size_t at = 0;
    while (at < block.size()) {
        if (block.size() - at < 4) return std::nullopt;
        const uint32_t type = be16(block, at);
        const size_t data_length = be16(block, at + 2);
        if (at + 4 + data_length > block.size()) return std::nullopt;
        if (type == 0) return parse_tls_sni(block.subspan(at + 4, data_length));
        at += 4 + data_length;
    }
    return std::nullopt;
}

}  // namespace

std::string_view probe_name(Probe probe) {
    return probe == Probe::Http ? "Http" : "Tls";
}

std::string_view strip_host_port(std::string_view text) {
    const size_t colon = text.rfind(':');
    // The empty-port check is needed because all_of is true for an empty range: without it "host:"
    // would lose its colon.
    if (colon == std::string_view::npos || colon + 1 == text.size()) return text;
    std::string_view port = text.substr(colon + 1);
    if (!std::all_of(port.begin(), port.end(), is_ascii_digit)) return text;
    return text.substr(0, colon);
}

std::optional<std::string> canonical_host(std::string_view text) {
    // A set result from the syntax check means the text was rejected.
    if (check_hostname_syntax(text)) return std::nullopt;
    return ascii_lower(text);
}

std::optional<std::string> parse_tls_sni(std::span<const uint8_t> data) {
    if (data.size() < 2) return std::nullopt;
    const size_t list_length = be16(data, 0);
    // The whole list must be present. A single 9-byte name makes an entry of 3 + 9 = 12 bytes, so
    // the list length is 12 and the data at least 14 bytes.
    if (list_length + 2 > data.size()) return std::nullopt;
    std::span<const uint8_t> list = data.subspan(2, list_length);

    size_t at = 0;
    while (at < list.size()) {
        if (list.size() - at < 3) return std::nullopt;
        const uint8_t name_type = list[at];
        const size_t name_length = be16(list, at + 1);
        if (at + 3 + name_length > list.size()) return std::nullopt;
        if (name_type != 0) {
            at += 3 + name_length;
            continue;
        }
        // The first host_name entry decides.
        std::string_view name = as_text(list.subspan(at + 3, name_length));
        if (name.empty() || name.size() > 253 || !is_valid_utf8(name)) return std::nullopt;
        if (check_hostname_syntax(name)) return std::nullopt;
        return ascii_lower(name);
    }
    return std::nullopt;
}

// Each call parses from the first byte again, so `received` must hold everything read so far, not
// just the newest bytes.
std::optional<std::string> sniff_target_host(Probe probe, std::span<const uint8_t> received) {
    std::span<const uint8_t> window = received.first(std::min(received.size(), kSniffWindow));
    if (probe == Probe::Http) return scan_http_host(as_text(window));
    return walk_client_hello(window);
}

}  // namespace wm
