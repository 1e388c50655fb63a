/*
 * Loads, deletes and looks up one nftables table by running the nft program under a time limit and
 * reading its exit status. The resolver lists are joined into the ruleset text, which is piped to
 * nft on its standard input after an attempt to delete the old table. Nothing is kept in memory
 * between calls: the kernel's table is the only state, found again by family and name. A failed
 * load or a failed direct delete throws an Error, while the presence check answers false.
 */
#include "daemon/enforce_sys/nftables.hpp"

#include <array>
#include <cerrno>
#include <optional>

#include "core/error.hpp"
#include "core/text.hpp"
#include "daemon/base/log.hpp"

namespace wm {

namespace {

constexpr const char* log_target = "wrenmoored::nftables";

constexpr std::array<std::string_view, 18> doh_resolvers_v4{
    "1.1.1.1",         "1.0.0.1",      "8.8.8.8",      "8.8.4.4",       "9.9.9.9",
    "149.112.112.112", "94.140.14.14", "94.140.15.15", "45.90.28.0/24", "45.90.30.0/24",
    "194.242.2.2",     "194.242.2.3",  "194.242.2.4",  "194.242.2.5",   "194.242.2.6",
    "194.242.2.9",     "162.159.61.4", "172.64.41.4"};

// Kept apart from the IPv4 list because an nft set holds one address type, so each list needs its
// own ip or ip6 rules.
constexpr std::array<std::string_view, 16> doh_resolvers_v6{
    "2606:4700:4700::1111", "2606:4700:4700::1001", "2001:4860:4860::8888", "2001:4860:4860::8844",
    "2620:fe::fe",          "2620:fe::9",           "2a10:50c0::ad1:ff",    "2a10:50c0::ad2:ff",
    "2a07:e340::2",         "2a07:e340::3",         "2a07:e340::4",         "2a07:e340::5",
    "2a07:e340::6",         "2a07:e340::9",         "2803:f800:53::4",      "2a06:98c1:52::4"};

// The exit status of nft's own failures (as opposed to timeout's 124..127).
constexpr int nft_failure_status = 1;

template <size_t N>
std::string join(const std::array<std::string_view, N>& items) {
    std::string out;
    for (size_t i = 0; i < N; ++i) {
        if (i > 0) out += ", ";
        out += items[i];
    }
    return out;
}

// For "list" this gives list table inet wrenmoore_doh; family and name must stay the same as in
// render_doh_ruleset(), or the delete would miss the loaded table.
std::vector<std::string> table_args(std::string_view verb) {
    return {std::string(verb), "table", "inet", std::string(doh_table_name)};
}

std::string trimmed_stderr(const process::Output& output) {
    return std::string(trim_white_space(utf8_lossy(output.err)));
}

// A failed status; when the time limit tool could not find nft, that is what it says.
Error status_error(std::string_view what, const process::Command& command,
                   const process::Output& output) {
    if (auto missing = process::missing_program(command, output.status))
        return process::program_not_found(*missing).context(std::string(what));
    return Error(std::string(what) + " (status " + output.status.to_string() +
                 "): " + trimmed_stderr(output));
}

}  // namespace

process::Command nft_command(std::vector<std::string> args) {
    return process::with_time_limit(10, "/usr/sbin/nft", std::move(args));
}

std::string render_doh_ruleset() {
    const std::string v4 = join(doh_resolvers_v4);
    const std::string v6 = join(doh_resolvers_v6);
    const std::string indent8(8, ' ');
    std::string out;
    out += "table inet ";
    out += doh_table_name;
    out += " {\n";
    out += "    chain output {\n";
    // The accept policy lets through everything the drop rules below do not match, and the output
    // hook sees only packets sent by this machine itself.
    out += indent8 + "type filter hook output priority filter; policy accept;\n";
    out += "\n";
    out += indent8 + "# Block known DoH endpoints (TCP 443 only).\n";
    out += indent8 + "ip daddr { " + v4 + " } tcp dport 443 drop\n";
    out += indent8 + "ip6 daddr { " + v6 + " } tcp dport 443 drop\n";
    out += "\n";
    out += indent8 + "# Block DNS-over-TLS to the same known resolver IPs. Never drop\n";
    out += indent8 + "# 853 globally: a system resolver doing DoT to a private/custom\n";
    out += indent8 + "# endpoint would lose ALL DNS during blocks.\n";
    out += indent8 + "ip daddr { " + v4 + " } tcp dport 853 drop\n";
    out += indent8 + "ip daddr { " + v4 + " } udp dport 853 drop\n";
    out += indent8 + "ip6 daddr { " + v6 + " } tcp dport 853 drop\n";
    out += indent8 + "ip6 daddr { " + v6 + " } udp dport 853 drop\n";
    out += "    }\n";
    out += "}\n";
    return out;
}

bool nft_table_present() {
    try {
        const auto output =
            process::run(nft_command(table_args("list")), process::RunOptions::discard_output());
        return output.status.success();
    } catch (...) {
        // False also covers an nft that could not be started, so it does not prove that the table
        // is gone.
        return false;
    }
}

bool nft_delete_found_no_table(const process::ExitStatus& status, std::string_view stderr_text) {
    if (!status.exited_with(nft_failure_status)) return false;
    return stderr_text.find("No such file or directory") != std::string_view::npos ||
           stderr_text.find("does not exist") != std::string_view::npos;
}

void nft_delete_doh_table() {
    const process::Command command = nft_command(table_args("delete"));
    process::Output output;
    try {
        output = process::run(command);
    } catch (Error& e) {
        e.context("spawning nft delete");
        throw;
    }
    if (output.status.success()) {
        WM_DEBUG(log_target, "removed nftables DoH block table");
        return;
    }
    if (nft_delete_found_no_table(output.status, utf8_lossy(output.err))) return;
    throw status_error("nft delete failed", command, output);
}

void nft_apply_doh_table() {
    // An old or drifted table must never survive next to the new one.
    try {
        // nft -f adds to a table that already exists, so without this delete a repeated call would
        // append another copy of the six drop rules to the chain.
        nft_delete_doh_table();
    } catch (const Error&) {
    }

    const std::string ruleset = render_doh_ruleset();
    const process::Command command = nft_command({"-f", "-"});
    std::optional<process::Child> child;
    try {
        child.emplace(process::Child::spawn(
            command,
            process::StdioSetup{process::Stdio::Pipe, process::Stdio::Pipe, process::Stdio::Pipe}));
    } catch (Error& e) {
        e.context("spawning nft (is nftables installed?)");
        throw;
    }

    try {
        child->write_stdin(ruleset);
    } catch (Error& e) {
        // A child that quit before reading everything (nft missing, refused at once) explains
        // itself better through its status and its standard error than through the broken pipe.
        if (e.has_os_code(EPIPE)) {
            std::optional<process::Output> output;
            try {
                // If waiting fails too, output stays empty and the broken pipe error is the one
                // that goes to the caller.
                output = child->wait();
            } catch (const Error&) {
            }
            if (output && !output->status.success())
                throw status_error("nft -f failed", command, *output);
        }
        e.context("writing ruleset to nft stdin");
        throw;
    }
    // nft reads standard input to its end before it applies the ruleset, so the pipe has to be
    // closed before its exit is waited for.
    child->close_stdin();

    process::Output output;
    try {
        output = child->wait();
    } catch (Error& e) {
        e.context("waiting on nft");
        throw;
    }
    if (!output.status.success()) throw status_error("nft -f failed", command, output);
    WM_DEBUG(log_target, "installed nftables DoH block table");
}

}  // namespace wm
