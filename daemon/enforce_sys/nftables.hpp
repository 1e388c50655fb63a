#pragma once
// The nftables table inet wrenmoore_doh: while names are blocked it drops traffic to well-known
// public DNS-over-HTTPS and DNS-over-TLS resolvers, which would otherwise bypass /etc/hosts.

#include <string>
#include <string_view>
#include <vector>

#include "daemon/base/process.hpp"

namespace wm {

inline constexpr std::string_view doh_table_name = "wrenmoore_doh";

// /usr/sbin/nft with `args`, under a 10-second time limit.
process::Command nft_command(std::vector<std::string> args);

// The table's ruleset as nft -f reads it.
std::string render_doh_ruleset();

// True only when `nft list table inet wrenmoore_doh` exits with status 0. Never throws.
bool nft_table_present();

// Replaces any old table with a fresh one. Throws `Error` "spawning nft (is nftables
// installed?)", "writing ruleset to nft stdin", "waiting on nft" or
// "nft -f failed (status {status}): {stderr}".
void nft_apply_doh_table();

// Deletes the table; an absent table is success. Throws `Error` "spawning nft delete" or
// "nft delete failed (status {status}): {stderr}".
void nft_delete_doh_table();

// Whether a failed delete only says that the table was not there. nft itself fails with status
// 1; other statuses (127 from timeout when nft is missing) never count, even when their text
// reads "No such file or directory".
bool nft_delete_found_no_table(const process::ExitStatus& status, std::string_view stderr_text);

}  // namespace wm
