/*
 * Works out how many break seconds a block may still use, and keeps the break history short.
 * Granting and viewing share one path: `spend` adds up the records that `counts_against` accepts,
 * `remaining` takes that sum from the budget, and `grant_break` or `allowance_view` turns the rest
 * into an answer. No state is held between calls, so a granted break counts only once the caller
 * has put its record in the list. Sums and differences that could wrap are clamped to the ends of
 * the uint64_t range.
 */
#include "core/allowance.hpp"

#include <algorithm>
#include <limits>
#include <unordered_map>

namespace wm {

namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// The test compares `b` with the room left above `a`; testing `a + b > kU64Max` could never be
// true, because the sum wraps first.
uint64_t saturating_add(uint64_t a, uint64_t b) {
    return b > kU64Max - a ? kU64Max : a + b;
}

// With a `now` of 50 and a window of 60 this gives a threshold of 0, where plain subtraction would
// wrap to a huge one that excludes every record.
uint64_t saturating_sub(uint64_t a, uint64_t b) {
    return a > b ? a - b : 0;
}

// Whether a record counts against the policy at this moment. Only the two budget kinds count
// anything.
bool counts_against(const AllowancePolicy& policy, const BreakRecord& record, uint64_t block_id,
                    uint64_t now, int64_t today) {
    if (record.block_id != block_id) return false;
    switch (policy.kind) {
        case PolicyKind::PerDay:
            // The stored day decides: a break taken before midnight stays on its own day.
            return record.day == today;
        case PolicyKind::RollingWindow:
            // The bound is strict, so a record stops counting exactly window_secs after its start.
            // With `now` 1000 and a window of 600 the threshold is 400: a start at 401 counts, one
            // at 400 does not. `allowance_view` computes its release time for the same edge.
            return record.start_unix > saturating_sub(now, policy.window_secs);
        case PolicyKind::Disabled:
        case PolicyKind::PerBreak:
            return false;
    }
    return false;
}

// A record adds all its seconds or none; a break partly outside a rolling window is not split.
uint64_t spend(const AllowancePolicy& policy, const std::vector<BreakRecord>& breaks,
               uint64_t block_id, uint64_t now, int64_t today) {
    uint64_t total = 0;
    for (const BreakRecord& r : breaks)
        if (counts_against(policy, r, block_id, now, today)) total = saturating_add(total, r.secs);
    return total;
}

// PerBreak ignores `spent`, so earlier breaks never shorten the next one. A budget smaller than
// what is already spent leaves 0.
uint64_t remaining(const AllowancePolicy& policy, uint64_t spent) {
    switch (policy.kind) {
        case PolicyKind::Disabled:
            return 0;
        case PolicyKind::PerBreak:
            return policy.secs;
        case PolicyKind::PerDay:
        case PolicyKind::RollingWindow:
            return saturating_sub(policy.secs, spent);
    }
    return 0;
}

std::string refusal(const char* text) {
    return std::string(text);
}

}  // namespace

AllowancePolicy effective_allowance(const Block& block) {
    // An explicit Disabled policy also returns here, so a leftover daily value in the older field
    // cannot turn breaks back on.
    if (block.allowance) return *block.allowance;
    if (block.allowance_secs_per_day > 0)
        return AllowancePolicy::per_day(block.allowance_secs_per_day);
    return AllowancePolicy::none();
}

AllowancePolicy effective_allowance(const ActiveBlock& active) {
    if (active.allowance) return *active.allowance;
    return effective_allowance(active.block);
}

std::optional<std::string> normalize_block_allowance(Block& block) {
    const AllowancePolicy policy = effective_allowance(block);
    if (auto refused = validate_allowance_policy(policy)) return refused;
    block.allowance = policy;
    // PerBreak and RollingWindow seconds land in this field too, although they are not daily
    // budgets. That does no harm to `effective_allowance`, which no longer reads the field once
    // `allowance` is set.
    block.allowance_secs_per_day = policy.kind == PolicyKind::Disabled ? 0 : policy.secs;
    return std::nullopt;
}

std::optional<std::string> validate_allowance_policy(const AllowancePolicy& policy) {
    static constexpr const char* kAtLeastOneSecond =
        "break allowance must be at least 1 second — choose \"no breaks\" to disable breaks "
        "entirely";
    switch (policy.kind) {
        case PolicyKind::Disabled:
            return std::nullopt;
        case PolicyKind::PerDay:
        case PolicyKind::PerBreak:
            if (policy.secs == 0) return kAtLeastOneSecond;
            if (policy.secs > kMaxAllowanceSecs) return "break allowance cannot exceed 24 hours";
            return std::nullopt;
        case PolicyKind::RollingWindow:
            if (policy.secs == 0) return kAtLeastOneSecond;
            if (policy.window_secs < kMinWindowSecs || policy.window_secs > kMaxWindowSecs)
                return "break window must be between 1 minute and 24 hours";
            // Since the window was bounded just above, this also caps the allowance at
            // kMaxWindowSecs. An allowance equal to its window passes.
            if (policy.secs > policy.window_secs)
                return "break allowance cannot exceed its own window";
            return std::nullopt;
    }
    return std::nullopt;
}

Checked<uint64_t, std::string> grant_break(const AllowancePolicy& policy,
                                           const std::vector<BreakRecord>& breaks,
                                           uint64_t block_id, uint64_t block_ends_at_unix,
                                           uint64_t now, int64_t today, uint64_t requested_secs) {
    if (policy.kind == PolicyKind::Disabled) return refusal("this block has no break allowance");
    const uint64_t budget = policy.secs;
    const uint64_t left = remaining(policy, spend(policy, breaks, block_id, now, today));
    // Only a policy that bypassed validation can have a zero budget.
    if (budget == 0) return refusal("this block has no break allowance");
    // PerBreak never gets here, because its remainder is the whole budget and that is nonzero by
    // now. The second message therefore only answers PerDay.
    if (left == 0) {
        if (policy.kind == PolicyKind::RollingWindow)
            return refusal("no break allowance left in the current window");
        return refusal("no break allowance left today");
    }
    // This has to precede the subtraction below, which would wrap for an ended block and stop
    // limiting the break.
    if (block_ends_at_unix <= now) return refusal("this block has already ended");
    // A break never outlasts its block or the allowance; longer requests are shortened quietly.
    const uint64_t granted = std::min({left, requested_secs, block_ends_at_unix - now});
    // The other two limits are above 0 at this point, so only a request for 0 seconds is refused
    // here.
    if (granted == 0) return refusal("break length must be at least 1 second");
    return granted;
}

AllowanceView allowance_view(const AllowancePolicy& policy, const std::vector<BreakRecord>& breaks,
                             uint64_t block_id, uint64_t now, int64_t today) {
    AllowanceView view;
    if (policy.kind == PolicyKind::Disabled) return view;
    view.budget_secs = policy.secs;
    view.remaining_secs = remaining(policy, spend(policy, breaks, block_id, now, today));
    // Only a rolling window frees seconds a fixed time after a break started; the other kinds
    // leave the next_free fields at their defaults.
    if (policy.kind != PolicyKind::RollingWindow) return view;

    std::optional<uint64_t> earliest;
    uint64_t released = 0;
    for (const BreakRecord& r : breaks) {
        if (!counts_against(policy, r, block_id, now, today)) continue;
        const uint64_t release = saturating_add(r.start_unix, policy.window_secs);
        // One pass finds the earliest release and sums the records that share it. Releases at 500,
        // 400 and 400 with 10, 20 and 30 seconds end as 400 and 50.
        if (!earliest || release < *earliest) {
            earliest = release;
            released = r.secs;
        } else if (release == *earliest) {
            released = saturating_add(released, r.secs);
        }
    }
    if (!earliest) return view;
    view.next_free_unix = earliest;
    // Never promise more than is currently used up.
    view.next_free_secs = std::min(released, view.budget_secs - view.remaining_secs);
    return view;
}

uint64_t PruneReport::total_evicted_by_cap() const {
    uint64_t total = 0;
    for (const CapEviction& e : evicted_by_cap)
        total = saturating_add(total, e.evicted);
    return total;
}

PruneReport prune_breaks(std::vector<BreakRecord>& breaks, uint64_t now, int64_t today,
                         uint64_t horizon_secs) {
    PruneReport report;
    const uint64_t threshold = saturating_sub(now, horizon_secs);
    const size_t before = breaks.size();
    std::erase_if(breaks, [&](const BreakRecord& r) {
        // Either test is enough to keep a record: a daily budget needs all of today's, and a
        // rolling window still needs last evening's after midnight.
        return !(r.day == today || r.start_unix > threshold);
    });
    report.removed_by_age = before - breaks.size();

    // Counting starts after the age pass, so expired records do not use up a block's cap.
    std::unordered_map<uint64_t, uint64_t> per_block;
    for (const BreakRecord& r : breaks)
        ++per_block[r.block_id];
    std::unordered_map<uint64_t, uint64_t> excess;
    for (const auto& [block_id, count] : per_block)
        if (count > kMaxBreakRecordsPerBlock) excess[block_id] = count - kMaxBreakRecordsPerBlock;
    if (excess.empty()) return report;

    for (const auto& [block_id, n] : excess)
        report.evicted_by_cap.push_back({block_id, n});
    // The map yields its entries in no fixed order; sorting makes equal input give an equal
    // report.
    std::sort(report.evicted_by_cap.begin(), report.evicted_by_cap.end(),
              [](const CapEviction& a, const CapEviction& b) { return a.block_id < b.block_id; });

    // The list is in grant order, so a block's first records are its oldest.
    size_t kept = 0;
    for (size_t i = 0; i < breaks.size(); ++i) {
        auto it = excess.find(breaks[i].block_id);
        if (it != excess.end() && it->second > 0) {
            // The excess is used up as records are dropped, which is why the report copied the
            // counts before this loop.
            --it->second;
            continue;
        }
        // `kept` never passes `i`, so compacting in place overwrites no record that is still to be
        // read, and the order survives.
        if (kept != i) breaks[kept] = breaks[i];
        ++kept;
    }
    breaks.resize(kept);
    return report;
}

}  // namespace wm
