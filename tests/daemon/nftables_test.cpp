/*
 * Checks how the nftables code words its rules, builds its command lines and reads a failed
 * delete. Each test compares returned values with fixed ones and runs no command, so neither root
 * rights nor an installed nft is needed. The last test matters most for callers: it fixes when a
 * failure may be taken to mean that there was no table to remove.
 */
#include "daemon/enforce_sys/nftables.hpp"

#include <gtest/gtest.h>

namespace wm {
namespace {

TEST(Nftables, RulesetIsTheExactTable) {
    // Each address list appears in three rules, TCP 443, TCP 853 and UDP 853, so it is written
    // once here and joined in. Order and separators count, as the text is compared byte for byte.
    const std::string v4 =
        "1.1.1.1, 1.0.0.1, 8.8.8.8, 8.8.4.4, 9.9.9.9, 149.112.112.112, 94.140.14.14, "
        "94.140.15.15, 45.90.28.0/24, 45.90.30.0/24, 194.242.2.2, 194.242.2.3, 194.242.2.4, "
        "194.242.2.5, 194.242.2.6, 194.242.2.9, 162.159.61.4, 172.64.41.4";
    const std::string v6 =
        "2606:4700:4700::1111, 2606:4700:4700::1001, 2001:4860:4860::8888, "
        "2001:4860:4860::8844, 2620:fe::fe, 2620:fe::9, 2a10:50c0::ad1:ff, 2a10:50c0::ad2:ff, "
        "2a07:e340::2, 2a07:e340::3, 2a07:e340::4, 2a07:e340::5, 2a07:e340::6, 2a07:e340::9, "
        "2803:f800:53::4, 2a06:98c1:52::4";
    const std::string expected =
        "table inet wrenmoore_doh {\n"
        "    chain output {\n"
        "        type filter hook output priority filter; policy accept;\n"
        "\n"
        "        # Block known DoH endpoints (TCP 443 only).\n"
        "        ip daddr { " +
        v4 +
        " } tcp dport 443 drop\n"
        "        ip6 daddr { " +
        v6 +
        " } tcp dport 443 drop\n"
        "\n"
        "        # Block DNS-over-TLS to the same known resolver IPs. Never drop\n"
        "        # 853 globally: a system resolver doing DoT to a private/custom\n"
        "        # endpoint would lose ALL DNS during blocks.\n"
        "        ip daddr { " +
        v4 +
        " } tcp dport 853 drop\n"
        "        ip daddr { " +
        v4 +
        " } udp dport 853 drop\n"
        "        ip6 daddr { " +
        v6 +
        " } tcp dport 853 drop\n"
        "        ip6 daddr { " +
        v6 +
        " } udp dport 853 drop\n"
        "    }\n"
        "}\n";
    EXPECT_EQ(render_doh_ruleset(), expected);
}

// timeout ends nft after 10 seconds and kills it 2 seconds later if it is still there, so a hung
// nft cannot hold up its caller for much more than 12 seconds. Full paths keep the search path out
// of it.
TEST(Nftables, EveryInvocationRunsUnderTheTimeLimit) {
    EXPECT_EQ(nft_command({"list", "table", "inet", "wrenmoore_doh"}),
              (process::Command{"/usr/bin/timeout",
                                {"--kill-after=2", "10", "/usr/sbin/nft", "list", "table", "inet",
                                 "wrenmoore_doh"}}));
}

TEST(Nftables, OnlyNftsOwnFailureCanMeanTheTableWasAbsent) {
    using process::ExitStatus;
    const ExitStatus nft_failed{ExitStatus::Kind::Exited, 1};
    struct Case {
        ExitStatus status;
        std::string err;
        bool absent;
    };
    // The message alone is not enough: the same words with another exit code, or after a signal,
    // must give false. timeout itself exits with 124 when time runs out, 126 when the command
    // cannot be run and 127 when it is not found. The third case is the reverse, with nft's own
    // code but a different error.
    const std::vector<Case> cases{
        {nft_failed,
         "Error: Could not process rule: No such file or directory\n"
         "delete table inet wrenmoore_doh\n",
         true},
        {nft_failed, "Error: table 'wrenmoore_doh' does not exist\n", true},
        {nft_failed, "Error: Could not process rule: Operation not permitted\n", false},
        // timeout's own report when nft is not installed: an old table may still be loaded.
        {{ExitStatus::Kind::Exited, 127},
         "timeout: failed to run command '/usr/sbin/nft': No such file or directory\n",
         false},
        {{ExitStatus::Kind::Exited, 126},
         "timeout: failed to run command '/usr/sbin/nft': does not exist\n",
         false},
        {{ExitStatus::Kind::Exited, 124}, "No such file or directory", false},
        {{ExitStatus::Kind::Signaled, 9}, "No such file or directory", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(nft_delete_found_no_table(c.status, c.err), c.absent)
            << c.status.to_string() << " " << c.err;
}

}  // namespace
}  // namespace wm
