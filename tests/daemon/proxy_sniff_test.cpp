/*
 * Tests how a target host name is read from the first bytes of a connection, either from an HTTP
 * Host header or from the server_name extension of a TLS ClientHello. The caller picks the
 * protocol with a probe, and both walks end in a lower-cased, syntax-checked name or in no name at
 * all. The tests concentrate on input that is cut short, malformed or too long: a name must be
 * complete within the bytes at hand and within the first 8192 of them. The helpers that strip a
 * port, check a host name and parse the extension's data are also tested by themselves.
 */
#include "daemon/proxy/proxy_sniff.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "proxy_tls_hello.hpp"

namespace wm {
namespace {

using namespace test_hello;

// The bytes live just for this call, so the result has to be a string of its own and not a view
// into them.
std::optional<std::string> sniff_http(std::string_view text) {
    Bytes data = bytes_of(text);
    return sniff_target_host(Probe::Http, data);
}

// ---- HTTP ---------------------------------------------------------------------------------

struct HttpCase {
    const char* label;
    std::string request;
    // Empty when no name may be reported, whether the header is missing, incomplete or invalid.
    std::optional<std::string> host;
};

TEST(SniffHttp, HostHeaderTable) {
    // A Host line without its line feed yields nothing, since "a.example" might be only the start
    // of a longer name. A first Host line that is invalid settles the matter, and a valid one
    // after it is not tried. "example.com:" fails because a port is stripped only when it has
    // digits, which leaves a colon that the syntax check refuses. The non-ASCII literal is split
    // because the c of "cher" would otherwise be taken as part of the hex escape.
    const std::vector<HttpCase> cases = {
        {"port dropped, lower-cased", "GET / HTTP/1.1\r\nHost: Example.COM:8080\r\n\r\n",
         "example.com"},
        {"upper-case name", "GET / HTTP/1.1\r\nHOST: a.example\r\n\r\n", "a.example"},
        {"lower-case name, no space", "GET / HTTP/1.1\r\nhost:a.example\r\n\r\n", "a.example"},
        {"spaces around the name", "GET / HTTP/1.1\r\n  Host \t: a.example\r\n\r\n", "a.example"},
        {"tabs around the value", "GET / HTTP/1.1\r\nHost:\ta.example \t\r\n\r\n", "a.example"},
        {"bare line feeds", "GET / HTTP/1.1\nHost: a.example\n\n", "a.example"},
        {"later header line",
         "GET / HTTP/1.1\r\nAccept: */*\r\nUser-Agent: x\r\nHost: b.example\r\n\r\n", "b.example"},
        {"longer or shorter names are not Host",
         "GET / HTTP/1.1\r\nHosts: x.example\r\nHos: y.example\r\nHost: z.example\r\n\r\n",
         "z.example"},
        {"line starting with a colon is skipped",
         "GET / HTTP/1.1\r\n: junk\r\nHost: c.example\r\n\r\n", "c.example"},
        {"line without a colon is skipped", "GET / HTTP/1.1\r\njunk\r\nHost: c.example\r\n",
         "c.example"},
        {"Host line complete at the window's end", "GET / HTTP/1.1\r\nHost: d.example\n",
         "d.example"},
        {"digits pass the syntax check", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "127.0.0.1"},
        {"empty input", "", std::nullopt},
        {"a lone line feed", "\n", std::nullopt},
        {"request line alone", "GET / HTTP/1.1\r\n", std::nullopt},
        {"request line not ended", "GET / HTTP/1.1", std::nullopt},
        {"header block ends before Host",
         "GET / HTTP/1.1\r\nAccept: */*\r\n\r\nHost: a.example\r\n\r\n", std::nullopt},
        {"bare line feed ends the block", "GET / HTTP/1.1\n\nHost: a.example\n", std::nullopt},
        {"Host line not ended yet", "GET / HTTP/1.1\r\nHost: a.example", std::nullopt},
        {"Host line not ended, CR seen", "GET / HTTP/1.1\r\nHost: a.example\r", std::nullopt},
        {"only the first Host line counts",
         "GET / HTTP/1.1\r\nHost: bad_name\r\nHost: example.com\r\n\r\n", std::nullopt},
        {"trailing dot", "GET / HTTP/1.1\r\nHost: example.com.\r\n\r\n", std::nullopt},
        {"bracketed IPv6", "GET / HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", std::nullopt},
        {"inner space", "GET / HTTP/1.1\r\nHost: exa mple.com\r\n\r\n", std::nullopt},
        {"empty value", "GET / HTTP/1.1\r\nHost:   \r\n\r\n", std::nullopt},
        {"bare colon after the name", "GET / HTTP/1.1\r\nHost: example.com:\r\n\r\n", std::nullopt},
        {"invalid UTF-8", "GET / HTTP/1.1\r\nHost: \xff\xfe.example\r\n\r\n", std::nullopt},
        {"non-ASCII",
         "GET / HTTP/1.1\r\nHost: b\xc3\xbc"
         "cher.example\r\n\r\n",
         std::nullopt},
    };
    for (const HttpCase& c : cases)
        EXPECT_EQ(sniff_http(c.request), c.host) << c.label;
}

TEST(SniffHttp, OnlyTheFirst8192BytesCount) {
    const std::string host_line = "Host: far.example\r\n";
    // A long request line whose line feed sits at `line_feed_at`, then the Host line.
    auto request = [&](size_t line_feed_at) {
        // The five bytes of "GET /" are filled up to line_feed_at - 1, then come a space and the
        // line feed at line_feed_at. The Host line takes 19 bytes, so with the line feed at 8192 -
        // 1 - 19 = 8172 its own line feed falls on index 8191, the last one in the window.
        std::string text = "GET /";
        text.append(line_feed_at - text.size() - 1, 'a');
        return text + " \n" + host_line + "\r\n";
    };
    // The Host line's line feed is the window's last byte: still found.
    EXPECT_EQ(sniff_http(request(kSniffWindow - 1 - host_line.size())), "far.example");
    // One byte further and that line feed falls outside the window.
    EXPECT_EQ(sniff_http(request(kSniffWindow - host_line.size())), std::nullopt);
}

TEST(SniffHttp, StripHostPort) {
    // Only digits after the last colon are cut, so "a:b:443" becomes "a:b", and "[::1]" stays
    // whole because "1]" is not a number. The function does not judge what is left: ":80" gives an
    // empty string, which canonical_host refuses.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a.example:8080", "a.example"},
        {"a.example", "a.example"},
        {"a.example:", "a.example:"},
        {"a.example:8a", "a.example:8a"},
        {"a:b:443", "a:b"},
        {":80", ""},
        {"[::1]:80", "[::1]"},
        {"[::1]", "[::1]"},
    };
    for (const auto& [text, stripped] : cases)
        EXPECT_EQ(strip_host_port(text), stripped) << text;
}

TEST(SniffHttp, CanonicalHost) {
    EXPECT_EQ(canonical_host("Ex-Ample.COM"), "ex-ample.com");
    EXPECT_EQ(canonical_host("localhost"), "localhost");
    EXPECT_EQ(canonical_host("bad_name"), std::nullopt);
    EXPECT_EQ(canonical_host("-a.example"), std::nullopt);
    EXPECT_EQ(canonical_host(""), std::nullopt);
    // A label of 64 letters is one more than DNS allows; the TLS table below has labels of 63 that
    // pass.
    EXPECT_EQ(canonical_host(std::string(64, 'a') + ".example"), std::nullopt);
}

// ---- TLS ----------------------------------------------------------------------------------

std::optional<std::string> sniff_tls(const Bytes& data) {
    return sniff_target_host(Probe::Tls, data);
}

TEST(SniffTls, ClientHelloTable) {
    // Three labels of 63, one of 61 and three dots make 253, the longest name accepted.
    const std::string name253 = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                std::string(63, 'c') + "." + std::string(61, 'd');
    ASSERT_EQ(name253.size(), 253u);
    // 63 * 3 + 60 + 1 letters and four dots make 254. No label is too long, so the name can be
    // refused for its total length alone.
    const std::string name254_labels = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                       std::string(63, 'c') + "." + std::string(60, 'd') + ".e";
    ASSERT_EQ(name254_labels.size(), 254u);

    struct Case {
        const char* label;
        Bytes hello;
        std::optional<std::string> host;
    };
    // The optional arguments of client_hello replace the record type and then the handshake type,
    // so 23 and the pair 22, 2 spoil one field each while the name stays valid. In extension 16
    // the bytes 0, 3 give the length of the list and 2 that of "h2". As with Host lines, the first
    // entry of type 0 decides even when its name is invalid, whereas entries of other types are
    // skipped.
    const std::vector<Case> cases = {
        {"plain", client_hello({sni("a.example")}), "a.example"},
        {"mixed case is lower-cased", client_hello({sni("Mixed.Example.COM")}),
         "mixed.example.com"},
        {"after other extensions",
         client_hello({padding(10), {16, {0, 3, 2, 'h', '2'}}, sni("b.example")}), "b.example"},
        {"253-byte name", client_hello({sni(name253)}), name253},
        {"254-byte name", client_hello({sni(name254_labels)}), std::nullopt},
        {"type-1 entry then type 0",
         client_hello({{0, server_name_data({{1, "ignored"}, {0, "c.example"}})}}), "c.example"},
        {"first type-0 entry decides",
         client_hello({{0, server_name_data({{0, "bad_name"}, {0, "c.example"}})}}), std::nullopt},
        {"no server_name", client_hello({padding(4)}), std::nullopt},
        {"no extensions at all", client_hello({}), std::nullopt},
        {"application data record", client_hello({sni("a.example")}, 23), std::nullopt},
        {"server hello", client_hello({sni("a.example")}, 22, 2), std::nullopt},
        {"invalid name", client_hello({sni("a..example")}), std::nullopt},
        {"empty name", client_hello({sni("")}), std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sniff_tls(c.hello), c.host) << c.label;
}

// Feeding the hello a byte at a time, as the proxy's reads may: nothing until the server_name
// extension is complete, the name from then on, and no read outside the prefix.
TEST(SniffTls, EveryPrefixOfAHello) {
    const Bytes hello = client_hello({padding(40), sni("prefix.example"), padding(30)});
    // The closing padding extension takes a header of 4 bytes and 30 of data. The name is thus
    // expected while the last 34 bytes of the hello are still to come.
    const size_t sni_end = hello.size() - (4 + 30);
    for (size_t n = 0; n <= hello.size(); ++n) {
        Bytes prefix(hello.begin(), hello.begin() + n);  // exact-size copy for ASan
        EXPECT_EQ(sniff_tls(prefix),
                  n >= sni_end ? std::optional<std::string>("prefix.example") : std::nullopt)
            << "prefix of " << n << " bytes";
    }
}

TEST(SniffTls, RecordLengthBoundsTheWalk) {
    Bytes hello = client_hello({sni("a.example")});
    // Bytes past the announced record (a second record) are never parsed as part of the first.
    Bytes shortened = hello;
    // The record header takes 5 bytes, so size - 5 would be the true length. The server_name
    // extension comes last, and one byte less puts the end of the name outside the record although
    // the byte is there.
    const size_t record_length = hello.size() - 5 - 1;  // cuts the name's last byte
    // The length is stored in bytes 3 and 4, high byte first.
    shortened[3] = static_cast<uint8_t>(record_length >> 8);
    shortened[4] = static_cast<uint8_t>(record_length);
    EXPECT_EQ(sniff_tls(shortened), std::nullopt);

    // A record that announces more than arrived still yields a name that lies within the bytes.
    Bytes longer = hello;
    // 0x4000 announces 16384 bytes, far more than this hello has, as happens when a record arrives
    // in several reads.
    longer[3] = 0x40;
    longer[4] = 0x00;
    EXPECT_EQ(sniff_tls(longer), "a.example");
}

TEST(SniffTls, OnlyTheFirst8192BytesCount) {
    // A padding extension pushes server_name to end exactly at the window's last byte.
    const Bytes base = client_hello({padding(0), sni("w.example")});
    // The base already contains the padding extension's header, so each byte of padding adds
    // exactly one to the total and this difference fills the window.
    const size_t pad = kSniffWindow - base.size();
    const Bytes fits = client_hello({padding(pad), sni("w.example")});
    ASSERT_EQ(fits.size(), kSniffWindow);
    EXPECT_EQ(sniff_tls(fits), "w.example");

    // Bytes after the window do not spoil a name that ends inside it.
    Bytes longer = fits;
    longer.insert(longer.end(), 100, 0x33);
    EXPECT_EQ(sniff_tls(longer), "w.example");

    // One more byte of padding moves the last byte of the name to index 8192, just outside. The
    // full hello and its first 8192 bytes must then give the same answer.
    const Bytes beyond = client_hello({padding(pad + 1), sni("w.example")});
    EXPECT_EQ(sniff_tls(beyond), std::nullopt);
    EXPECT_EQ(sniff_tls(Bytes(beyond.begin(), beyond.begin() + kSniffWindow)), std::nullopt);
}

TEST(SniffTls, ParseServerNameData) {
    EXPECT_EQ(parse_tls_sni(Bytes{}), std::nullopt);
    EXPECT_EQ(parse_tls_sni(Bytes{0x00}), std::nullopt);
    EXPECT_EQ(parse_tls_sni(Bytes{0x00, 0x00}), std::nullopt);  // empty list
    EXPECT_EQ(parse_tls_sni(server_name_data({{0, "ok.example"}})), "ok.example");

    Bytes list_too_long = server_name_data({{0, "ok.example"}});
    // The data starts with a two-byte list length, then each entry has a type byte, a two-byte
    // name length and the name. For "ok.example" the list is 3 + 10 = 13 bytes; here it claims 14,
    // more than there are.
    list_too_long[1] += 1;
    EXPECT_EQ(parse_tls_sni(list_too_long), std::nullopt);

    // The list announces fewer bytes than the entry needs.
    Bytes entry_too_long = server_name_data({{0, "ok.example"}});
    entry_too_long[1] -= 1;
    EXPECT_EQ(parse_tls_sni(entry_too_long), std::nullopt);

    // Fewer than three bytes left for the next entry header.
    Bytes stub = server_name_data({{1, "x"}});
    // The type-1 entry takes 4 bytes and the list is stretched to 6. Once that entry is skipped,
    // two bytes remain, too few for another header.
    stub.push_back(0);
    stub.push_back(0);
    stub[1] += 2;
    EXPECT_EQ(parse_tls_sni(stub), std::nullopt);

    // Invalid UTF-8 and non-ASCII names are refused.
    EXPECT_EQ(parse_tls_sni(server_name_data({{0, "\xff.example"}})), std::nullopt);
    // This name is valid UTF-8, unlike the one before it, so it is refused for not being ASCII.
    EXPECT_EQ(parse_tls_sni(server_name_data({{0, "b\xc3\xbc.example"}})), std::nullopt);
}

TEST(SniffTls, HttpBytesOnTheTlsListenerAndBack) {
    // The probe is fixed by the port: each walk rejects the other protocol's bytes.
    EXPECT_EQ(sniff_tls(bytes_of("GET / HTTP/1.1\r\nHost: a.example\r\n\r\n")), std::nullopt);
    // The hello holds a valid name, so the empty result comes from the choice of probe and not
    // from bad data.
    const Bytes hello = client_hello({sni("a.example")});
    EXPECT_EQ(sniff_target_host(Probe::Http, hello), std::nullopt);
}

}  // namespace
}  // namespace wm
