/*
 * Assembles a TLS handshake record from the inside out: extension data, extension block, hello
 * body, handshake header, record header. Each length is read from the finished inner buffer, so
 * callers can vary the extensions, their order and the type bytes while the lengths still match.
 */
#pragma once
// Builds TLS ClientHello records for the sniffing and proxy tests.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wm::test_hello {

using Bytes = std::vector<uint8_t>;

inline Bytes bytes_of(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// High byte first, as TLS expects. Bits above the sixteenth are dropped, so 65536 is written as 0.
inline void put16(Bytes& out, size_t value) {
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

inline void append(Bytes& out, const Bytes& more) {
    out.insert(out.end(), more.begin(), more.end());
}

struct NameEntry {
    uint8_t type;
    std::string name;
};

// The list gets its own length prefix, so it must be complete before data is started. No entries
// gives just two zero bytes.
inline Bytes server_name_data(const std::vector<NameEntry>& entries) {
    Bytes list;
    for (const NameEntry& entry : entries) {
        list.push_back(entry.type);
        put16(list, entry.name.size());
        append(list, bytes_of(entry.name));
    }
    Bytes data;
    put16(data, list.size());
    append(data, list);
    return data;
}

struct Extension {
    uint16_t type;
    Bytes data;
};

inline Extension sni(std::string name) {
    return {0, server_name_data({{0, std::move(name)}})};
}
inline Extension padding(size_t size) {
    return {21, Bytes(size, 0)};
}

// A ClientHello with a 32-byte session id, two cipher suites and null compression.
inline Bytes client_hello(const std::vector<Extension>& extensions, uint8_t content_type = 22,
                          uint8_t handshake_type = 1) {
    Bytes body = {0x03, 0x03};
    body.insert(body.end(), 32, 0x11);  // random
    body.push_back(32);
    body.insert(body.end(), 32, 0x22);  // session id
    put16(body, 4);
    append(body, {0x13, 0x01, 0x13, 0x02});
    append(body, {0x01, 0x00});
    Bytes block;
    for (const Extension& extension : extensions) {
        put16(block, extension.type);
        put16(block, extension.data.size());
        append(block, extension.data);
    }
    put16(body, block.size());
    append(body, block);

    // The handshake length takes three bytes, the record length two. With no extensions the body
    // is 77 bytes, the handshake 81 and the record 86.
    Bytes handshake = {handshake_type, static_cast<uint8_t>(body.size() >> 16),
                       static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
    append(handshake, body);
    Bytes record = {content_type, 0x03, 0x01};
    put16(record, handshake.size());
    append(record, handshake);
    return record;
}

}  // namespace wm::test_hello
