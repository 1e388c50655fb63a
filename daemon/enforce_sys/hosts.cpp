#include "daemon/enforce_sys/hosts.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/error.hpp"
#include "core/text.hpp"
#include "daemon/base/atomic_file.hpp"
#include "daemon/base/file_io.hpp"
#include "daemon/base/log.hpp"
#include "daemon/base/process.hpp"
#include "daemon/base/unique_fd.hpp"

namespace wm {

namespace {

constexpr const char* log_target = "wrenmoored::hosts";
constexpr mode_t hosts_mode = 0644;
constexpr mode_t recovery_copy_mode = 0600;

std::string_view trim_leading_white_space(std::string_view text) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t next = pos;
        if (!is_white_space(next_scalar(text, next))) break;
        pos = next;
    }
    return text.substr(pos);
}

std::string_view trim_trailing_white_space(std::string_view text) {
    size_t end = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        if (!is_white_space(next_scalar(text, pos))) end = pos;
    }
    return text.substr(0, end);
}

bool line_begins_with(std::string_view line, std::string_view marker) {
    return trim_leading_white_space(line).starts_with(marker);
}

// Calls `each` with every line of `text` without its terminator (LF or CRLF); a final line feed
// does not start another line, and a carriage return before anything but a line feed stays.
template <class F>
void for_each_line(std::string_view text, F&& each) {
    size_t start = 0;
    while (start < text.size()) {
        size_t lf = text.find('\n', start);
        if (lf == std::string_view::npos) {
            each(text.substr(start));
            return;
        }
        std::string_view line = text.substr(start, lf - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        each(line);
        start = lf + 1;
    }
}

// A name goes into the file only when it cannot break the file's syntax: no comment sign, no
// white space or control character, nothing outside printable ASCII.
bool safe_hosts_name(std::string_view name) {
    for (unsigned char c : name)
        if (c == '#' || c < 0x21 || c > 0x7E) return false;
    return true;
}

std::string read_hosts_file() {
    const std::string path(hosts_file_path);
    try {
        std::string text = read_file(path);
        if (!is_valid_utf8(text)) throw Error("stream did not contain valid UTF-8");
        return text;
    } catch (Error& e) {
        e.context("reading " + path);
        throw;
    }
}

}  // namespace

std::string SinkAddress::to_string() const {
    return std::to_string(octets[0]) + '.' + std::to_string(octets[1]) + '.' +
           std::to_string(octets[2]) + '.' + std::to_string(octets[3]);
}

bool has_managed_region(std::string_view text) {
    bool found = false;
    for_each_line(text, [&](std::string_view line) {
        if (!found && line_begins_with(line, hosts_begin_marker)) found = true;
    });
    return found;
}

std::string strip_managed_region(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool inside = false;
    for_each_line(text, [&](std::string_view line) {
        if (line_begins_with(line, hosts_begin_marker)) {
            inside = true;
        } else if (inside) {
            if (line_begins_with(line, hosts_end_marker)) inside = false;
        } else {
            out += line;
            out += '\n';
        }
    });
    return out;
}

ComposedHosts compose_managed_hosts(std::string_view text, const std::vector<std::string>& names,
                                    SinkAddress sink) {
    ComposedHosts result;
    const std::string stripped = strip_managed_region(text);
    const std::string address = sink.to_string();

    std::string& out = result.text;
    out += trim_trailing_white_space(stripped);
    out += '\n';
    out += hosts_begin_marker;
    out += "\n\n";
    for (const auto& raw : names) {
        const std::string_view name = trim_white_space(raw);
        if (name.empty()) continue;
        if (!safe_hosts_name(name)) {
            result.refused.emplace_back(name);
            continue;
        }
        out += address;
        out += ' ';
        out += name;
        out += '\n';
        if (!name.starts_with("www.")) {
            out += address;
            out += " www.";
            out += name;
            out += '\n';
        }
    }
    out += hosts_end_marker;
    out += '\n';
    return result;
}

void set_hosts_immutable(bool on) {
    const std::string flag = on ? "+i" : "-i";
    const std::string path(hosts_file_path);
    process::Output output;
    try {
        output = process::run(process::Command{"/usr/bin/chattr", {flag, path}});
    } catch (Error& e) {
        e.context("running chattr");
        throw;
    }
    if (!output.status.success())
        throw Error("chattr " + flag + " " + path + " failed: " + utf8_lossy(output.err));
    WM_DEBUG(log_target, "chattr immutable applied", log::field("path", path),
             log::field("set", on));
}

void write_hosts_recovery_copy(std::string_view text) {
    try {
        write_file_atomic(hosts_recovery_copy_path, text, recovery_copy_mode);
    } catch (const Error& e) {
        WM_WARN(log_target, "failed to write hosts recovery copy (continuing)", log::field("e", e));
    }
}

HostsLockStatus apply_hosts_block(const std::vector<std::string>& names, SinkAddress sink) {
    // The flag is cleared so that the rename can replace the file; should that fail, the write
    // below reports the file as immutable.
    try {
        set_hosts_immutable(false);
    } catch (const Error&) {
    }

    const std::string text = read_hosts_file();
    write_hosts_recovery_copy(strip_managed_region(text));

    const ComposedHosts composed = compose_managed_hosts(text, names, sink);
    for (const auto& name : composed.refused)
        WM_WARN(log_target, "refusing to write unsafe hosts entry", log::field("domain", name));
    write_file_atomic(hosts_file_path, composed.text, hosts_mode);

    try {
        set_hosts_immutable(true);
        return HostsLockStatus{HostsLockStatus::Kind::Locked, {}};
    } catch (const Error& e) {
        // A missing tool is named as such (e2fsprogs holds it); only a tool that ran and failed
        // leaves the cause to guess.
        const std::string_view message =
            process::is_program_not_found(e)
                ? "chattr +i failed — hosts block is active but NOT tamper-protected: "
                  "/usr/bin/chattr not found"
                : "chattr +i failed — hosts block is active but NOT tamper-protected (SELinux or "
                  "the filesystem may forbid the immutable flag)";
        WM_WARN(log_target, message, log::field("e", e));
        return HostsLockStatus{HostsLockStatus::Kind::Unlocked, short_error_text(e)};
    }
}

void clear_hosts_block() {
    try {
        set_hosts_immutable(false);
    } catch (const Error&) {
    }

    std::string text;
    try {
        text = read_hosts_file();
    } catch (const Error& e) {
        if (e.has_os_code(ENOENT)) return;
        throw;
    }
    const std::string stripped = strip_managed_region(text);
    write_hosts_recovery_copy(stripped);
    // Only a file that holds a region is rewritten: stripping also normalises line endings, and
    // the user's own file must not be rewritten for that alone.
    if (has_managed_region(text)) write_file_atomic(hosts_file_path, stripped, hosts_mode);
}

}  // namespace wm
