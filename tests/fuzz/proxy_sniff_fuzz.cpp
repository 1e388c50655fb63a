// Arbitrary bytes as the first bytes of a proxy connection, on either listener. Besides memory
// safety it checks what the proxy relies on: a found host is canonical, only the window counts,
// and a name never comes from outside the received bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "core/text.hpp"
#include "core/validate.hpp"
#include "daemon/proxy/proxy_sniff.hpp"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

void check_canonical(const std::string& host) {
    require(!host.empty() && host.size() <= 253);
    require(!wm::check_hostname_syntax(host));
    require(wm::ascii_lower(host) == host);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> bytes(data, size);
    std::span<const uint8_t> window = bytes.first(std::min(size, wm::kSniffWindow));
    const std::string lowered = wm::ascii_lower(
        std::string_view(reinterpret_cast<const char*>(window.data()), window.size()));

    for (wm::Probe probe : {wm::Probe::Http, wm::Probe::Tls}) {
        auto host = wm::sniff_target_host(probe, bytes);
        require(host == wm::sniff_target_host(probe, window));
        if (!host) continue;
        check_canonical(*host);
        require(lowered.find(*host) != std::string::npos);
    }

    if (auto name = wm::parse_tls_sni(bytes)) check_canonical(*name);

    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string_view stripped = wm::strip_host_port(text);
    require(text.substr(0, stripped.size()) == stripped);
    if (auto host = wm::canonical_host(text)) {
        check_canonical(*host);
        require(host->size() == text.size());
    }
    return 0;
}
