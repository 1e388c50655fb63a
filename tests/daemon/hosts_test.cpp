#include "daemon/enforce_sys/hosts.hpp"

#include <gtest/gtest.h>

namespace wm {
namespace {

const std::string begin = std::string(hosts_begin_marker);
const std::string end = std::string(hosts_end_marker);

std::string region(const std::string& entries) {
    return begin + "\n\n" + entries + end + "\n";
}

TEST(HostsText, MarkersAreTheExactBytes) {
    EXPECT_EQ(hosts_begin_marker.size(), 43u);
    EXPECT_EQ(hosts_end_marker.size(), 15u);
    EXPECT_EQ(sink_loopback.to_string(), "127.0.0.1");
    EXPECT_EQ(sink_unroutable.to_string(), "0.0.0.0");
}

TEST(HostsText, ComposesTheRegionAfterTheUsersPart) {
    const ComposedHosts composed = compose_managed_hosts(
        "127.0.0.1 localhost", {"a.example", "www.b.example"}, sink_unroutable);
    EXPECT_EQ(composed.text, "127.0.0.1 localhost\n" + begin +
                                 "\n"
                                 "\n"
                                 "0.0.0.0 a.example\n"
                                 "0.0.0.0 www.a.example\n"
                                 "0.0.0.0 www.b.example\n" +
                                 end + "\n");
    EXPECT_TRUE(composed.refused.empty());
    EXPECT_EQ(strip_managed_region("127.0.0.1 localhost"), "127.0.0.1 localhost\n");
}

TEST(HostsText, ReapplyingIsStableAndTrailingBlankLinesDoNotAccumulate) {
    const std::vector<std::string> names{"a.example"};
    const std::string once =
        compose_managed_hosts("127.0.0.1 localhost\n\n\n  \n", names, sink_loopback).text;
    EXPECT_EQ(once,
              "127.0.0.1 localhost\n" + region("127.0.0.1 a.example\n127.0.0.1 www.a.example\n"));
    EXPECT_EQ(compose_managed_hosts(once, names, sink_loopback).text, once);
    // A different sink replaces the old entries instead of adding to them.
    EXPECT_EQ(compose_managed_hosts(once, names, sink_unroutable).text,
              "127.0.0.1 localhost\n" + region("0.0.0.0 a.example\n0.0.0.0 www.a.example\n"));
}

TEST(HostsText, FileOfOnlyARegionKeepsNoUserPart) {
    const std::string only = region("0.0.0.0 old.example\n");
    EXPECT_EQ(strip_managed_region(only), "");
    EXPECT_EQ(compose_managed_hosts(only, {"new.example"}, sink_unroutable).text,
              "\n" + region("0.0.0.0 new.example\n0.0.0.0 www.new.example\n"));
    EXPECT_EQ(compose_managed_hosts("", {}, sink_unroutable).text, "\n" + region(""));
}

TEST(HostsText, UnsafeNamesAreNeverWritten) {
    const ComposedHosts composed = compose_managed_hosts(
        "h\n",
        {"  spaced.example ", "", "   ", "evil.example #x", "tab\tname", "bad#name",
         "caf\xc3\xa9.example", "del\x7f", "new\nline", "ok.example"},
        sink_unroutable);
    EXPECT_EQ(composed.text, "h\n" + region("0.0.0.0 spaced.example\n"
                                            "0.0.0.0 www.spaced.example\n"
                                            "0.0.0.0 ok.example\n"
                                            "0.0.0.0 www.ok.example\n"));
    EXPECT_EQ(composed.refused,
              (std::vector<std::string>{"evil.example #x", "tab\tname", "bad#name",
                                        "caf\xc3\xa9.example", "del\x7f", "new\nline"}));
    // Every name refused: the region still stands, empty.
    EXPECT_EQ(compose_managed_hosts("h\n", {"a b"}, sink_unroutable).text, "h\n" + region(""));
}

TEST(HostsText, NameAndItsWwwFormBothListedGiveTheWwwLineTwice) {
    EXPECT_EQ(compose_managed_hosts("h\n", {"a.example", "www.a.example"}, sink_unroutable).text,
              "h\n" + region("0.0.0.0 a.example\n"
                             "0.0.0.0 www.a.example\n"
                             "0.0.0.0 www.a.example\n"));
}

TEST(HostsText, StripHandlesMarkersAndLineEndings) {
    struct Case {
        const char* what;
        std::string text;
        std::string stripped;
        bool has_region;
    };
    const std::vector<Case> cases{
        {"no region, final line feed added", "a\nb", "a\nb\n", false},
        {"region in the middle", "a\n" + begin + "\nx\n" + end + "\nb\n", "a\nb\n", true},
        {"end marker deleted by hand", "a\n" + begin + "\nx\ny\n", "a\n", true},
        {"indented begin marker", "a\n \t" + begin + "\nx\n" + end + "\nb\n", "a\nb\n", true},
        {"begin marker after Unicode white space",
         "\xc2\xa0\xe2\x80\x83" + begin + "\nx\n" + end + "\n", "", true},
        {"text after the markers on their lines", "a\n" + begin + " extra\nx\n" + end + "x\nb\n",
         "a\nb\n", true},
        {"begin marker after other text is an ordinary line", "a " + begin + "\nb\n",
         "a " + begin + "\nb\n", false},
        {"end marker outside a region stays", end + "\na\n", end + "\na\n", false},
        {"second begin marker inside a region", begin + "\n" + begin + "\nx\n" + end + "\nb\n",
         "b\n", true},
        {"CRLF endings become LF", "a\r\n" + begin + "\r\nx\r\n" + end + "\r\nb\r\n", "a\nb\n",
         true},
        {"lone carriage return stays in its line", "a\rb\nc\r", "a\rb\nc\r\n", false},
        {"empty lines are kept", "a\n\n\nb\n", "a\n\n\nb\n", false},
        {"leading white space of kept lines is kept", "  a\n\tb\n", "  a\n\tb\n", false},
        {"empty text", "", "", false},
        {"marker with an ASCII hyphen is not ours", "# wrenmoore-begin (managed - do not edit)\n",
         "# wrenmoore-begin (managed - do not edit)\n", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(strip_managed_region(c.text), c.stripped) << c.what;
        EXPECT_EQ(has_managed_region(c.text), c.has_region) << c.what;
    }
}

}  // namespace
}  // namespace wm
