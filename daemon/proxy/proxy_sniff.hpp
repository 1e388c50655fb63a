#pragma once
// Which host a client meant, learned from the first bytes it sent to the loopback proxy: the
// Host header of a plain-HTTP request, or the server_name of a TLS ClientHello. Pure functions
// over a window that may still be incomplete; "nothing" is an ordinary answer, since the proxy
// calls them again as more bytes arrive.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace wm {

// The protocol of a proxy listener, fixed by its port and never guessed from the bytes.
enum class Probe : uint8_t { Http, Tls };

// The variant name, as log fields write it.
std::string_view probe_name(Probe probe);

// Only this many leading bytes of a connection are ever examined.
inline constexpr size_t kSniffWindow = 8192;

// The canonical (lower-case, syntax-checked) host the client asked for, or nothing.
std::optional<std::string> sniff_target_host(Probe probe, std::span<const uint8_t> received);

// The text without a trailing ":digits" port; unchanged when what follows the last colon is
// empty or not all digits.
std::string_view strip_host_port(std::string_view text);

// The text lower-cased (A to Z only) when it is a syntactically valid host name.
std::optional<std::string> canonical_host(std::string_view text);

// The host_name of the data of one TLS server_name extension.
std::optional<std::string> parse_tls_sni(std::span<const uint8_t> data);

}  // namespace wm
