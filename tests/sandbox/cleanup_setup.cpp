// Leaves the machine as a daemon stopped in the middle of a block leaves it: a key and a state
// file with two active blocks, the hosts region with its immutable flag, the resolver table,
// and the browser policies of whatever browsers are installed. Only inside the sandbox.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/error.hpp"
#include "daemon/browser_policy/browser_policy.hpp"
#include "daemon/context/state.hpp"
#include "daemon/enforce_sys/hosts.hpp"
#include "daemon/enforce_sys/nftables.hpp"

namespace {

// Prepares the leftovers in a fixed order and stops at the first step that fails. Main refuses to
// start without WM_SANDBOX, then makes one key that goes both to the secret file and to
// save_state, so the two files on disk belong together. The hosts lock comes next, and the
// nftables table and browser policies follow only if it holds. The exit code tells the stages
// apart: 77 outside the sandbox, 3 for a key that cannot be made or stored, 1 for a missing lock
// or a wm::Error.
std::string random_key() {
    std::string key(64, '\0');
    FILE* in = std::fopen("/dev/urandom", "rb");
    if (!in || std::fread(key.data(), 1, key.size(), in) != key.size()) std::exit(3);
    std::fclose(in);
    return key;
}

void write_key(const std::string& key) {
    ::mkdir("/etc/wrenmoore", 0700);
    // O_TRUNC drops a key left by an earlier run; the 0600 mode takes effect only when the file is
    // created here.
    const int fd = ::open("/etc/wrenmoore/secret", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, key.data(), key.size()) != static_cast<ssize_t>(key.size()))
        std::exit(3);
    ::close(fd);
}

wm::Block block(uint64_t id, std::string name, std::string domain) {
    wm::Block b;
    b.id = id;
    b.name = std::move(name);
    b.domains = {std::move(domain)};
    return b;
}

}  // namespace

int main() {
    const char* flag = std::getenv("WM_SANDBOX");
    if (!flag || std::string(flag) != "1") {
        std::fprintf(stderr, "cleanup_setup: not inside the sandbox\n");
        return 77;
    }
    const uint64_t now = wm::wall_clock_unix();
    try {
        const std::string key = random_key();
        write_key(key);

        wm::State state;
        state.blocks = {block(1, "Work", "example.com"), block(2, "News", "example.org")};
        // One past the highest id used above, so a block added later cannot collide with 1 or 2.
        state.next_id = 3;
        wm::Schedule schedule;
        schedule.id = 1;
        schedule.name = "Mornings";
        schedule.block_id = 1;
        schedule.days = 62;
        schedule.start_minute = 540;
        schedule.duration_minutes = 60;
        schedule.enabled = true;
        state.schedules = {schedule};
        state.next_schedule_id = 2;
        for (const auto& b : state.blocks) {
            wm::ActiveBlock active;
            active.block = b;
            active.started_at_unix = now;
            // Both blocks get the same start and end, one hour apart, so they are still running
            // when the cleanup follows.
            active.ends_at_unix = now + 3600;
            state.active.push_back(active);
        }
        ::mkdir("/var/lib/wrenmoore", 0700);
        wm::save_state(state, key);

        const auto lock =
            wm::apply_hosts_block({"example.com", "example.org"}, wm::sink_unroutable);
        // A failed lock comes back as a status and not as an exception, so without this check the
        // setup would go on with an unlocked hosts file.
        if (lock.kind != wm::HostsLockStatus::Kind::Locked) {
            std::fprintf(stderr, "cleanup_setup: hosts not locked: %s\n", lock.reason.c_str());
            return 1;
        }
        wm::nft_apply_doh_table();
        for (const auto& s : wm::browser_policy_pass(wm::known_browsers(), now))
            std::printf("%s %s\n", s.browser.c_str(), wm::policy_state_label(s.state).c_str());
    } catch (const wm::Error& e) {
        std::fprintf(stderr, "cleanup_setup: %s\n", e.alternate().c_str());
        return 1;
    }
    return 0;
}
