/*
 * Runs resolvectl under a five-second limit and turns a run that cannot start, a missing program
 * and a failing exit status into debug log lines, so callers get no result to check.
 */
#include "daemon/enforce_sys/dns.hpp"

#include "core/error.hpp"
#include "daemon/base/log.hpp"
#include "daemon/base/process.hpp"

namespace wm {

void flush_resolver_cache() noexcept {
    constexpr const char* target = "wrenmoored::dns";
    try {
        const process::Command command =
            process::with_time_limit(5, "/usr/bin/resolvectl", {"flush-caches"});
        process::Output output;
        try {
            output = process::run(command, process::RunOptions::discard_output());
            // The command runs through the time limit tool, so a missing resolvectl can show up as
            // that tool's exit status; throwing here sends it to the same skip message.
            if (auto missing = process::missing_program(command, output.status))
                throw process::program_not_found(*missing);
        } catch (const Error& e) {
            WM_DEBUG(target, "could not run resolvectl — skipping DNS cache flush",
                     log::field("e", e));
            return;
        }
        if (output.status.success()) {
            WM_DEBUG(target, "flushed systemd-resolved DNS cache");
        } else {
            WM_DEBUG(target, "resolvectl flush-caches failed — cached lookups may linger",
                     log::field("s", output.status.to_string()));
        }
    } catch (...) {
        // Only allocation can fail here; the flush is a courtesy and never stops the caller.
    }
}

}  // namespace wm
