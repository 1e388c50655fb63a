/*
 * Brings the host in line with the state: the names blocked in the hosts file, the nftables DoH
 * table and the loopback proxy. enforce_sync derives the wanted names, settles the proxy, whose
 * condition picks the sink address, and compares names and sink with the record of the last sync.
 * From that it chooses a full apply, a drift check, a retry of a failed table removal, or nothing.
 * The record sits behind the enforcement lock, held throughout, so syncs do not overlap.
 */
#include "daemon/enforce/enforce.hpp"

#include <algorithm>
#include <cstdlib>

#include "core/stats.hpp"
#include "core/validate.hpp"
#include "daemon/base/async.hpp"
#include "daemon/base/file_io.hpp"
#include "daemon/base/log.hpp"
#include "daemon/context/context.hpp"
#include "daemon/enforce_sys/dns.hpp"
#include "daemon/enforce_sys/hosts.hpp"
#include "daemon/enforce_sys/nftables.hpp"

namespace wm {

namespace {

constexpr const char* kTarget = "wrenmoored::enforce";
// How often, at most, the region and the table are checked for drift or a failed step retried.
constexpr uint64_t kCheckIntervalSecs = 30;

// The end second no longer counts: with break_until_unix 1000 the block is on a break at 999 and
// enforced again at 1000.
bool on_break(const ActiveBlock& a, uint64_t now) {
    return a.break_until_unix && *a.break_until_unix > now;
}

// Plain unsigned subtraction would wrap when the clock steps back: now 1000 against a last check
// at 1010 must give 10, not a huge number that makes a check due.
uint64_t abs_diff(uint64_t a, uint64_t b) {
    return a > b ? a - b : b - a;
}

// The hosts file's bytes, or none when it cannot be read.
std::optional<std::string> read_hosts_file() {
    try {
        return read_file(std::string(hosts_file_path));
    } catch (const Error&) {
        return std::nullopt;
    }
}

// What the state says must be enforced at `now`.
struct Desired {
    std::vector<std::string> names;  // sorted, unique
    HostSet pass;                    // names (and www. aliases) of blocks on a break
    bool want_proxy = false;
};

// Takes two passes, because the second needs the finished list of blocked names. If a block on a
// break and one not on a break both list example.com, the first pass puts it in names, and the
// second finds it there and does not release it.
Desired compute_desired(const State& state, uint64_t now) {
    Desired d;
    for (const auto& a : state.active) {
        if (on_break(a, now)) continue;
        for (const auto& stored : a.block.domains) {
            auto host = normalize_domain(stored);
            if (!host) {
                WM_DEBUG(kTarget, "skipping invalid stored domain", log::field("domain", stored),
                         log::field("block", a.block.name), log::field("e", message(host.error())));
                continue;
            }
            d.names.push_back(std::move(host).value());
        }
    }
    // binary_search below needs the sorted order, and enforce_sync compares the list with the
    // record, so a mere change of order must not look like a change of names.
    std::sort(d.names.begin(), d.names.end());
    d.names.erase(std::unique(d.names.begin(), d.names.end()), d.names.end());

    for (const auto& a : state.active) {
        if (!on_break(a, now)) continue;
        for (const auto& stored : a.block.domains) {
            auto host = normalize_domain(stored);
            if (!host) continue;
            const std::string& name = host.value();
            if (std::binary_search(d.names.begin(), d.names.end(), name)) continue;
            if (!name.starts_with("www.")) d.pass.insert("www." + name);
            d.pass.insert(name);
        }
    }
    // Breaks play no part here: the proxy is wanted before one starts and stays wanted while every
    // active block is paused.
    d.want_proxy = !state.active.empty() && state.settings.instant_breaks;
    return d;
}

std::optional<Error> attempt(void (*step)()) {
    try {
        step();
        return std::nullopt;
    } catch (const Error& e) {
        return e;
    }
}

// The health update of a full apply or clear.
void record_full_outcome(DaemonContext& ctx, const NftStatus& nft, const HostsLockStatus& hosts) {
    auto h = lock_health(ctx);
    const bool never_installed =
        h->nft.kind == NftStatus::Kind::Failed || h->nft.kind == NftStatus::Kind::NotApplicable;
    // Health then shows no table problem, but full_apply still records nft_ok as false, so the
    // removal is tried again.
    if (never_installed && nft.kind == NftStatus::Kind::StaleTable)
        h->nft = {NftStatus::Kind::NotApplicable, ""};
    else
        h->nft = nft;
    h->hosts = hosts;
    h->last_error.reset();
    h->last_error_unix.reset();
}

// The hosts step failed: forget what was applied, so the next sync does everything again.
void record_hosts_failure(DaemonContext& ctx, std::optional<EnforcementRecord>& record,
                          const Error& e, uint64_t now) {
    record.reset();
    auto h = lock_health(ctx);
    h->nft = {NftStatus::Kind::Unknown, ""};
    h->hosts = {HostsLockStatus::Kind::Unknown, ""};
    h->last_error = short_error_text(e);
    h->last_error_unix = now;
}

// The hosts step comes first, and its failure ends the apply with an exception before the table is
// touched. A table failure is milder: the record is still written, with nft_ok false, which makes
// a later check retry the table.
void full_apply(DaemonContext& ctx, std::optional<EnforcementRecord>& record, const Desired& d,
                SinkAddress sink, bool changed, uint64_t now) {
    HostsLockStatus hosts;
    NftStatus nft;
    bool nft_ok;
    if (!d.names.empty()) {
        try {
            hosts = apply_hosts_block(d.names, sink);
        } catch (const Error& e) {
            record_hosts_failure(ctx, record, e, now);
            throw;
        }
        if (auto e = attempt(nft_apply_doh_table)) {
            WM_WARN(kTarget, "nftables apply failed \u2014 Firefox DoH bypass not closed",
                    log::field("e", *e));
            nft = {NftStatus::Kind::Failed, short_error_text(*e)};
        } else {
            nft = {NftStatus::Kind::Ok, ""};
        }
        nft_ok = nft.kind == NftStatus::Kind::Ok;
    } else {
        try {
            clear_hosts_block();
        } catch (const Error& e) {
            record_hosts_failure(ctx, record, e, now);
            throw;
        }
        hosts = {HostsLockStatus::Kind::NotApplicable, ""};
        if (auto e = attempt(nft_delete_doh_table)) {
            WM_WARN(kTarget, "nftables clear failed \u2014 DoH table left behind, will retry",
                    log::field("e", *e));
            nft = {NftStatus::Kind::StaleTable, short_error_text(*e)};
            nft_ok = false;
        } else {
            nft = {NftStatus::Kind::NotApplicable, ""};
            nft_ok = true;
        }
    }
    // Left out on a drift re-apply, where names and sink are the same as before.
    if (changed) flush_resolver_cache();
    record_full_outcome(ctx, nft, hosts);
    record = EnforcementRecord{d.names, sink.to_string(), now, nft_ok};
}

// The record is unchanged and names are blocked: is the region still there, and the table?
void drift_check(DaemonContext& ctx, std::optional<EnforcementRecord>& record, const Desired& d,
                 SinkAddress sink, uint64_t now) {
    const std::optional<std::string> hosts = read_hosts_file();
    // A hosts file that cannot be read counts as drift too.
    if (!hosts || !has_managed_region(*hosts)) {
        WM_WARN(kTarget, "enforcement drift detected \u2014 re-applying");
        {
            auto h = lock_health(ctx);
            h->hosts_reapplies = saturating_increment(h->hosts_reapplies);
        }
        full_apply(ctx, record, d, sink, false, now);
        return;
    }
    bool reinstall = false;
    // After a failed step the table is installed without looking for it first, and reinstall stays
    // false, so the health counter covers only tables that went missing after a success.
    if (record->nft_ok) {
        if (nft_table_present()) {
            record->last_check_unix = now;
            return;
        }
        WM_WARN(kTarget, "nftables DoH table drifted (firewall reload?) \u2014 re-installing");
        reinstall = true;
    }
    const std::optional<Error> e = attempt(nft_apply_doh_table);
    {
        auto h = lock_health(ctx);
        set_nft_applied(*h, reinstall, e);
    }
    if (e) {
        WM_DEBUG(kTarget, "nftables still unavailable \u2014 will retry", log::field("e", *e));
        record->nft_ok = false;
    } else {
        if (!reinstall) WM_INFO(kTarget, "nftables DoH table installed after earlier failure");
        record->nft_ok = true;
    }
    record->last_check_unix = now;
}

// Nothing is blocked but the last removal of the table failed.
void teardown_retry(DaemonContext& ctx, EnforcementRecord& record, uint64_t now) {
    const std::optional<Error> e = attempt(nft_delete_doh_table);
    {
        auto h = lock_health(ctx);
        set_nft_cleared(*h, e);
    }
    if (e)
        WM_DEBUG(kTarget, "nftables DoH table still present \u2014 will retry",
                 log::field("e", *e));
    else
        WM_INFO(kTarget, "nftables DoH table removed after earlier teardown failure");
    record.nft_ok = !e;
    record.last_check_unix = now;
}

}  // namespace

// The enforcement lock is taken first and kept to the end, while the state lock covers only the
// computation and the pass list. The slow steps work from the Desired copy and do not hold up
// users of the state.
asio::awaitable<void> enforce_sync(DaemonContext& ctx) {
    auto record = co_await ctx.enforcement.lock();
    const uint64_t now = now_unix();

    Desired desired;
    {
        auto state = co_await ctx.state.lock();
        desired = compute_desired(*state, now);
        ctx.break_pass_hosts->replace(desired.pass);
    }

    ProxyState mode;
    {
        auto slot = co_await ctx.proxy_listeners.lock();
        if (desired.want_proxy && !*slot) {
            std::vector<asio::any_io_executor> lanes = ctx.proxy_lanes;
            if (lanes.empty()) lanes.push_back(ctx.io.get_executor());
            *slot =
                set_up_loopback_proxy(std::move(lanes), ctx.blocking_pool, ctx.break_pass_hosts);
        } else if (!desired.want_proxy && *slot) {
            // Moved out, and the slot emptied, before the wait, so the slot is not left holding a
            // moved-from proxy if the release throws.
            LoopbackProxy proxy = std::move(**slot);
            slot->reset();
            co_await release_loopback_proxy(std::move(proxy));
        }
        mode = !*slot             ? ProxyState::Off
               : (*slot)->bound() ? ProxyState::Holding
                                  : ProxyState::Degraded;
    }
    {
        auto h = lock_health(ctx);
        h->proxy = mode;
    }
    // Names point at loopback only while the proxy is bound; Off and Degraded both give the
    // unroutable address.
    const SinkAddress sink = mode == ProxyState::Holding ? sink_loopback : sink_unroutable;

    std::optional<EnforcementRecord>& rec = *record;
    // A missing record, as after a hosts failure, counts as changed, so even an empty name list
    // then leads to a full clear. A new sink alone also forces a full apply.
    const bool changed = !rec || rec->domains != desired.names || rec->sink != sink.to_string();
    // The test for changed also guarantees that rec has a value here. With a last check at 970 the
    // next is due at 1000.
    const bool due = !changed && abs_diff(now, rec->last_check_unix) >= kCheckIntervalSecs;
    // Most ticks find nothing changed and no check due: those end here, without a pool thread.
    if (!changed && !(due && (!desired.names.empty() || !rec->nft_ok))) co_return;

    // The hosts file, nft (up to 12 s a call), chattr and resolvectl run on the pool, so that no
    // I/O thread waits for them; the enforcement lock stays held meanwhile.
    auto apply = [&ctx, &rec, &desired, sink, now, changed] {
        // The captured references stay valid because the coroutine keeps its frame and the
        // enforcement lock while it awaits this task.
        if (changed)
            full_apply(ctx, rec, desired, sink, true, now);
        else if (!desired.names.empty())
            drift_check(ctx, rec, desired, sink, now);
        else
            teardown_retry(ctx, *rec, now);
    };
    // A named task: g++ 12 destroys a lambda made inside a co_await expression twice.
    co_await run_blocking(ctx.blocking_pool, apply);
}

}  // namespace wm
