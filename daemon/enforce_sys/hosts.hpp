#pragma once
// The managed region of /etc/hosts: a block of entries at the end of the file that points every
// blocked name, and its www. alias, at a sink address; the recovery copy of the user's own part
// of the file; and the immutable flag that keeps the file from being edited during a block.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/model.hpp"

namespace wm {

inline constexpr std::string_view hosts_file_path = "/etc/hosts";
inline constexpr std::string_view hosts_recovery_copy_path = "/var/lib/wrenmoore/hosts.orig";
inline constexpr std::string_view hosts_begin_marker = "# wrenmoore-begin (managed — do not edit)";
inline constexpr std::string_view hosts_end_marker = "# wrenmoore-end";

// The address the blocked names resolve to.
struct SinkAddress {
    std::array<uint8_t, 4> octets{};
    std::string to_string() const;  // dotted decimal
    bool operator==(const SinkAddress&) const = default;
};
// Used while the loopback proxy holds ports 80 and 443.
inline constexpr SinkAddress sink_loopback{{127, 0, 0, 1}};
inline constexpr SinkAddress sink_unroutable{{0, 0, 0, 0}};

// True when a line, after its leading white space, begins with the begin marker.
bool has_managed_region(std::string_view text);

// `text` without the managed region (begin marker through end marker, or through the end when
// the end marker is gone); every kept line ends with one line feed, CRLF endings become LF.
std::string strip_managed_region(std::string_view text);

// The whole new hosts file: the user's part of `text` (region stripped, trailing white space
// removed), a line feed, then the region with an entry and a www. entry per name pointing at
// `sink`. Names that are empty after trimming are skipped; names holding "#" or a byte outside
// 0x21..0x7E are skipped and listed in `refused`.
struct ComposedHosts {
    std::string text;
    std::vector<std::string> refused;
};
ComposedHosts compose_managed_hosts(std::string_view text, const std::vector<std::string>& names,
                                    SinkAddress sink);

// Writes the region for `names` (normalised, sorted, unique) into /etc/hosts and sets the
// immutable flag. Throws `Error` when /etc/hosts cannot be read ("reading /etc/hosts") or
// written. A flag that cannot be set gives `unlocked{reason}`; the region stays written.
HostsLockStatus apply_hosts_block(const std::vector<std::string>& names, SinkAddress sink);

// Clears the immutable flag and removes the region from /etc/hosts, rewriting the file only
// when it holds a region. A missing /etc/hosts is success. Throws `Error` "reading /etc/hosts"
// or the writer's error.
void clear_hosts_block();

// Runs /usr/bin/chattr +i (on) or -i (off) on /etc/hosts. Throws `Error` "running chattr" when
// the tool cannot be started, "chattr {flag} /etc/hosts failed: {stderr}" when it fails.
void set_hosts_immutable(bool on);

// Saves the user's part of the hosts file to /var/lib/wrenmoore/hosts.orig (mode 0600). Best
// effort: a failure is logged as a warning.
void write_hosts_recovery_copy(std::string_view text);

}  // namespace wm
