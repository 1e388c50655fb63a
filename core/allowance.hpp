#pragma once
// Break allowances: which policy applies to a block, its bounds, whether a break is granted, what
// is left, and how the break history is trimmed. Pure functions: the caller passes the current
// Unix time (`now`) and today's local day number (`today`).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/checked.hpp"
#include "core/model.hpp"

namespace wm {

inline constexpr uint64_t kMaxAllowanceSecs = 86400;
inline constexpr uint64_t kMinWindowSecs = 60;
inline constexpr uint64_t kMaxWindowSecs = 86400;
// Records kept per block; the scheduler prunes every second, so this bounds the history.
inline constexpr uint64_t kMaxBreakRecordsPerBlock = 4000;
// What the scheduler passes to `prune_breaks`: the longest span any policy can count.
inline constexpr uint64_t kBreakHistoryHorizonSecs = 86400;

// The block's own policy, else a daily budget from the older field, else no breaks.
AllowancePolicy effective_allowance(const Block& block);
// The policy fixed when the block started wins over its copy's.
AllowancePolicy effective_allowance(const ActiveBlock& active);

// Makes the stored policy explicit and the older field agree with it; refuses out-of-range
// policies with their message, leaving the block unchanged.
std::optional<std::string> normalize_block_allowance(Block& block);

std::optional<std::string> validate_allowance_policy(const AllowancePolicy& policy);

// The seconds granted (at least 1), or the refusal message.
Checked<uint64_t, std::string> grant_break(const AllowancePolicy& policy,
                                           const std::vector<BreakRecord>& breaks,
                                           uint64_t block_id, uint64_t block_ends_at_unix,
                                           uint64_t now, int64_t today, uint64_t requested_secs);

AllowanceView allowance_view(const AllowancePolicy& policy, const std::vector<BreakRecord>& breaks,
                             uint64_t block_id, uint64_t now, int64_t today);

struct CapEviction {
    uint64_t block_id = 0;
    uint64_t evicted = 0;
    bool operator==(const CapEviction&) const = default;
};

struct PruneReport {
    std::vector<CapEviction> evicted_by_cap;  // ascending block id; empty when none was over
    uint64_t removed_by_age = 0;

    uint64_t total_evicted_by_cap() const;
    bool changed() const { return removed_by_age > 0 || !evicted_by_cap.empty(); }
};

// Drops records that no policy can count any more (neither today's nor younger than the
// horizon), then the oldest records of any block above the per-block cap.
PruneReport prune_breaks(std::vector<BreakRecord>& breaks, uint64_t now, int64_t today,
                         uint64_t horizon_secs);

}  // namespace wm
