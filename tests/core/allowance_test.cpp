/*
 * Exercises the break allowance rules as pure calculations: the clock, the day number and the
 * break records are passed in, so no test depends on real time. The tests follow a policy's life:
 * choosing the effective one, storing and validating it, granting breaks against past records,
 * showing the remaining figures and pruning old records. Many expectations sit on both sides of a
 * limit, or near the ends of the 64-bit range where plain arithmetic would wrap. Refusal texts are
 * compared word for word, so rewording a message means changing it here too.
 */
#include "core/allowance.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace wm {
namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
// The day number that stands for today in this file. Only its distance to a record's day matters:
// kToday - 1 is yesterday.
constexpr int64_t kToday = 739000;

// Shared by the normalizing and validating tests, which expect the same refusal for a zero budget.
const std::string kAtLeastOne =
    "break allowance must be at least 1 second — choose \"no breaks\" to disable breaks entirely";

// The day is independent of `start`, so a record can start at second 10 and still count as
// today's. The pruning tests use this to tell the day rule from the age rule.
BreakRecord rec(uint64_t block, uint64_t start, uint64_t secs, int64_t day = kToday) {
    return {block, start, secs, day};
}

// The granted seconds, or the refusal text.
std::string grant(const AllowancePolicy& p, const std::vector<BreakRecord>& breaks,
                  uint64_t ends_at, uint64_t now, uint64_t requested, uint64_t block = 1) {
    // Folding the number and the refusal into one string lets a single comparison check both
    // outcomes: an unexpected refusal shows its text in the failure instead of a missing value.
    auto got = grant_break(p, breaks, block, ends_at, now, kToday, requested);
    return got.ok() ? std::to_string(got.value()) : got.error();
}

// ---- effective_allowance and normalize_block_allowance ------------------------------------

TEST(AllowancePolicyRules, EffectivePolicyFallsBackToTheOlderField) {
    // With no policy and zero seconds a fresh block means "no breaks", not a per-day budget of 0,
    // which validation would refuse.
    Block b;
    EXPECT_EQ(effective_allowance(b), AllowancePolicy::none());
    b.allowance_secs_per_day = 600;
    EXPECT_EQ(effective_allowance(b), AllowancePolicy::per_day(600));
    b.allowance = AllowancePolicy::none();  // stated "no breaks" beats the older field
    EXPECT_EQ(effective_allowance(b), AllowancePolicy::none());

    // An active block adds a level on top: its own policy wins, then its block's policy, then the
    // block's older seconds field. The steps below peel these off one at a time.
    ActiveBlock a;
    a.block = b;
    EXPECT_EQ(effective_allowance(a), AllowancePolicy::none());
    a.allowance = AllowancePolicy::per_break(120);
    EXPECT_EQ(effective_allowance(a), AllowancePolicy::per_break(120));
    a.allowance.reset();
    a.block.allowance.reset();
    EXPECT_EQ(effective_allowance(a), AllowancePolicy::per_day(600));
}

TEST(AllowancePolicyRules, NormalizeStoresExplicitPolicyAndMatchingSeconds) {
    struct Case {
        std::optional<AllowancePolicy> sent;
        uint64_t sent_secs;
        std::optional<std::string> refusal;
        AllowancePolicy stored;
        uint64_t stored_secs;
    };
    // When a policy is sent, the older field is overwritten to match it: a rolling window of 600
    // sent with 5 seconds stores 600. When none is sent, the older field supplies the policy: 900
    // becomes per_day(900) and 0 becomes none.
    const std::vector<Case> cases = {
        {std::nullopt, 900, std::nullopt, AllowancePolicy::per_day(900), 900},
        {std::nullopt, 0, std::nullopt, AllowancePolicy::none(), 0},
        {AllowancePolicy::rolling_window(600, 3600), 5, std::nullopt,
         AllowancePolicy::rolling_window(600, 3600), 600},
        {AllowancePolicy::none(), 300, std::nullopt, AllowancePolicy::none(), 0},
        {AllowancePolicy::per_break(120), 7, std::nullopt, AllowancePolicy::per_break(120), 120},
        {std::nullopt, 90000, "break allowance cannot exceed 24 hours", {}, 0},
        {AllowancePolicy::per_day(0), 30, kAtLeastOne, {}, 0},
    };
    for (const auto& c : cases) {
        Block b;
        b.allowance = c.sent;
        b.allowance_secs_per_day = c.sent_secs;
        // A refused block must come back unchanged, so a caller never holds a half-normalized one.
        // The copy is taken before the call to prove it.
        const Block before = b;
        EXPECT_EQ(normalize_block_allowance(b), c.refusal);
        if (c.refusal) {
            EXPECT_EQ(b, before);
        } else {
            EXPECT_EQ(b.allowance, c.stored);
            EXPECT_EQ(b.allowance_secs_per_day, c.stored_secs);
        }
    }
}

// Where a policy breaks several rules, the row pins which refusal comes first. The 90000/90000
// window is over 24 hours in both numbers and is refused for its window; 601/600 has a valid
// window and is refused only for exceeding it.
TEST(AllowancePolicyRules, BoundsInOrder) {
    struct Case {
        AllowancePolicy policy;
        std::optional<std::string> refusal;
    };
    const std::string window = "break window must be between 1 minute and 24 hours";
    const std::string over_window = "break allowance cannot exceed its own window";
    const std::string day = "break allowance cannot exceed 24 hours";
    const std::vector<Case> cases = {
        {AllowancePolicy::none(), std::nullopt},
        {AllowancePolicy{PolicyKind::Disabled, 0, 7}, std::nullopt},
        {AllowancePolicy::per_day(0), kAtLeastOne},
        {AllowancePolicy::per_day(1), std::nullopt},
        {AllowancePolicy::per_day(86400), std::nullopt},
        {AllowancePolicy::per_day(86401), day},
        {AllowancePolicy::per_break(0), kAtLeastOne},
        {AllowancePolicy::per_break(kU64Max), day},
        {AllowancePolicy::rolling_window(0, 10), kAtLeastOne},  // zero before the window
        {AllowancePolicy::rolling_window(600, 59), window},
        {AllowancePolicy::rolling_window(60, 60), std::nullopt},
        {AllowancePolicy::rolling_window(600, 86400), std::nullopt},
        {AllowancePolicy::rolling_window(600, 86401), window},
        {AllowancePolicy::rolling_window(90000, 90000), window},
        {AllowancePolicy::rolling_window(601, 600), over_window},
        {AllowancePolicy::rolling_window(600, 600), std::nullopt},
    };
    // The streamed kind and numbers identify the failing row, since the rows share one
    // expectation.
    for (const auto& c : cases)
        EXPECT_EQ(validate_allowance_policy(c.policy), c.refusal)
            << to_string(c.policy.kind) << " " << c.policy.secs << "/" << c.policy.window_secs;
}

// ---- grant_break --------------------------------------------------------------------------

TEST(AllowanceGrant, PerDayCountsOnlyTodaysRecordsOfTheBlock) {
    // Of the four records, 400 and 200 count, so 900 - 600 leaves 300: a request for 900 is
    // shortened to 300, while one for 60 fits whole.
    const auto p = AllowancePolicy::per_day(900);
    const std::vector<BreakRecord> breaks = {
        rec(1, 100, 400),
        rec(2, 200, 900),              // another block
        rec(1, 300, 800, kToday - 1),  // yesterday
        rec(1, 400, 200),
    };
    EXPECT_EQ(grant(p, breaks, 100000, 5000, 900), "300");
    EXPECT_EQ(grant(p, breaks, 100000, 5000, 60), "60");
    // 600 + 400 is more than the budget of 900, so what is left must stop at zero; unsigned
    // subtraction would wrap to a huge remainder.
    const std::vector<BreakRecord> spent = {rec(1, 100, 600), rec(1, 200, 400)};
    EXPECT_EQ(grant(p, spent, 100000, 5000, 60), "no break allowance left today");
    // An exhausted allowance is reported before the block's end.
    EXPECT_EQ(grant(p, spent, 5000, 5000, 60), "no break allowance left today");
}

TEST(AllowanceGrant, RollingWindowCountsStartsStrictlyInsideTheWindow) {
    // At 900 with a 600 second window the cutoff is 300. A break that started at 300 has already
    // left the window, while one at 301 still uses up the whole budget.
    const auto p = AllowancePolicy::rolling_window(300, 600);
    EXPECT_EQ(grant(p, {rec(1, 300, 300)}, 10000, 900, 300), "300");
    EXPECT_EQ(grant(p, {rec(1, 301, 300)}, 10000, 900, 300),
              "no break allowance left in the current window");
    // Days play no part in a rolling window: the record dated three days back counts by its start,
    // so 300 - 100 - 50 leaves 150.
    EXPECT_EQ(grant(p, {rec(1, 301, 100), rec(1, 800, 50, kToday - 3)}, 10000, 900, 300), "150");
    // A window longer than the clock reads must not wrap around.
    EXPECT_EQ(grant(p, {rec(1, 0, 300)}, 10000, 100, 300), "300");
    // The cutoff stops at 0 and stays strict there: a start of 0 is outside, a start of 1 inside.
    EXPECT_EQ(grant(p, {rec(1, 1, 300)}, 10000, 100, 300),
              "no break allowance left in the current window");
    // Saturating spend: huge records do not wrap to a small total.
    EXPECT_EQ(grant(p, {rec(1, 800, kU64Max), rec(1, 850, 10)}, 10000, 900, 300),
              "no break allowance left in the current window");
}

TEST(AllowanceGrant, RefusalsAndShortening) {
    const auto day = AllowancePolicy::per_day(900);
    EXPECT_EQ(grant(day, {}, 1010, 1000, 900), "10");  // never past the block's end
    EXPECT_EQ(grant(day, {}, 1000, 1000, 900), "this block has already ended");
    // The end lies before now here, so the seconds left must not be computed by a plain unsigned
    // subtraction.
    EXPECT_EQ(grant(day, {}, 500, 1000, 900), "this block has already ended");
    EXPECT_EQ(grant(day, {}, 5000, 1000, 0), "break length must be at least 1 second");
    // With a zero request as well, the missing allowance is reported ahead of the bad length.
    EXPECT_EQ(grant(AllowancePolicy::none(), {}, 5000, 1000, 0),
              "this block has no break allowance");
    EXPECT_EQ(grant(AllowancePolicy::none(), {}, 5000, 1000, 60),
              "this block has no break allowance");
    // Only a policy that bypassed validation has a zero budget.
    EXPECT_EQ(grant(AllowancePolicy::per_day(0), {}, 5000, 1000, 60),
              "this block has no break allowance");
    EXPECT_EQ(grant(AllowancePolicy::per_break(0), {}, 5000, 1000, 60),
              "this block has no break allowance");
    // Per break: no total budget, only the length of each break.
    const std::vector<BreakRecord> lots(10, rec(1, 900, 300));
    // The ten earlier breaks add up to 3000 seconds and still take nothing from the next one.
    EXPECT_EQ(grant(AllowancePolicy::per_break(300), lots, 5000, 1000, 900), "300");
    EXPECT_EQ(grant(AllowancePolicy::per_break(300), lots, 5000, 1000, kU64Max), "300");
}

// ---- allowance_view -----------------------------------------------------------------------

TEST(AllowanceView, FiguresPerKind) {
    // For block 1 today only the 600 counts: a budget of 900 shows 300 left, and a budget of 500
    // shows 0 rather than a wrapped number.
    const std::vector<BreakRecord> breaks = {rec(1, 900, 600), rec(1, 950, 200, kToday - 1),
                                             rec(2, 990, 50)};
    EXPECT_EQ(allowance_view(AllowancePolicy::none(), breaks, 1, 1000, kToday),
              (AllowanceView{0, 0, std::nullopt, 0}));
    EXPECT_EQ(allowance_view(AllowancePolicy::per_day(900), breaks, 1, 1000, kToday),
              (AllowanceView{900, 300, std::nullopt, 0}));
    EXPECT_EQ(allowance_view(AllowancePolicy::per_day(500), breaks, 1, 1000, kToday),
              (AllowanceView{500, 0, std::nullopt, 0}));
    EXPECT_EQ(allowance_view(AllowancePolicy::per_break(120), breaks, 1, 1000, kToday),
              (AllowanceView{120, 120, std::nullopt, 0}));
    EXPECT_EQ(allowance_view(AllowancePolicy::rolling_window(600, 3600), {}, 1, 1000, kToday),
              (AllowanceView{600, 600, std::nullopt, 0}));
}

TEST(AllowanceView, RollingWindowReportsTheNextRelease) {
    const uint64_t t0 = 10000;
    const std::vector<BreakRecord> breaks = {
        rec(1, t0 - 4000, 500),                        // outside the window: never counted
        rec(1, t0, 200),        rec(2, t0 - 10, 300),  // another block
        rec(1, t0, 200),        rec(1, t0 + 50, 100),
    };
    const uint64_t now = t0 + 100;
    // Three records of block 1 are inside the window, 200 + 200 + 100, leaving 500 of 1000. The
    // two that started at t0 leave together at t0 + 3600, so their 400 seconds are reported as one
    // release.
    EXPECT_EQ(allowance_view(AllowancePolicy::rolling_window(1000, 3600), breaks, 1, now, kToday),
              (AllowanceView{1000, 500, t0 + 3600, 400}));
    // Never promises more than is used up.
    EXPECT_EQ(allowance_view(AllowancePolicy::rolling_window(300, 3600), breaks, 1, now, kToday),
              (AllowanceView{300, 0, t0 + 3600, 300}));
    // Release times saturate instead of wrapping to the past.
    const std::vector<BreakRecord> late = {rec(1, kU64Max - 10, 60)};
    // Start plus window, kU64Max - 10 + 600, would wrap to 589, so the release time is held at
    // kU64Max.
    EXPECT_EQ(
        allowance_view(AllowancePolicy::rolling_window(100, 600), late, 1, kU64Max - 5, kToday),
        (AllowanceView{100, 40, kU64Max, 60}));
}

// ---- prune_breaks -------------------------------------------------------------------------

TEST(AllowancePrune, AgeRuleKeepsTodayAndTheHorizon) {
    const uint64_t now = 200000;
    const uint64_t threshold = now - 86400;
    std::vector<BreakRecord> breaks = {
        rec(1, 10, 60, kToday),                 // today, started long ago: stays
        rec(1, threshold, 60, kToday - 1),      // exactly at the threshold: goes
        rec(2, threshold + 1, 60, kToday - 1),  // stays
        rec(3, 5, 60, kToday - 2),              // goes
        rec(1, now + 50, 60, kToday + 1),       // in the future: stays
    };
    const PruneReport report = prune_breaks(breaks, now, kToday, 86400);
    EXPECT_EQ(report.removed_by_age, 2u);
    EXPECT_TRUE(report.evicted_by_cap.empty());
    EXPECT_TRUE(report.changed());
    EXPECT_EQ(breaks, (std::vector<BreakRecord>{rec(1, 10, 60, kToday),
                                                rec(2, threshold + 1, 60, kToday - 1),
                                                rec(1, now + 50, 60, kToday + 1)}));

    // A horizon beyond the clock keeps everything with a start after 0.
    std::vector<BreakRecord> early = {rec(1, 0, 60, 1), rec(1, 1, 60, 1)};
    // The clock reads 100, less than the horizon, so the threshold stops at 0 and the strict
    // comparison drops only the start at 0.
    EXPECT_EQ(prune_breaks(early, 100, kToday, 86400).removed_by_age, 1u);
    EXPECT_EQ(early, (std::vector<BreakRecord>{rec(1, 1, 60, 1)}));

    std::vector<BreakRecord> none;
    EXPECT_FALSE(prune_breaks(none, 100, kToday, 86400).changed());
}

TEST(AllowancePrune, CapEvictsOldestRecordsPerBlock) {
    std::vector<BreakRecord> breaks;
    // Interleaved grants: block 9 over by 3, block 4 over by 1, block 5 exactly at the cap.
    for (uint64_t i = 0; i < 4003; ++i) {
        breaks.push_back(rec(9, 1000 + i, 1));
        if (i < 4001) breaks.push_back(rec(4, 1000 + i, 2));
        if (i < 4000) breaks.push_back(rec(5, 1000 + i, 3));
    }
    // Each record is dated today, so the age rule removes none and the cap alone accounts for the
    // change from 12004 to 12000.
    const PruneReport report = prune_breaks(breaks, 9000, kToday, 86400);
    EXPECT_EQ(report.removed_by_age, 0u);
    // Evictions are listed by ascending block id, though block 9 was added first, and block 5 at
    // exactly 4000 has no entry.
    EXPECT_EQ(report.evicted_by_cap, (std::vector<CapEviction>{{4, 1}, {9, 3}}));
    EXPECT_EQ(report.total_evicted_by_cap(), 4u);
    EXPECT_EQ(breaks.size(), 12000u);

    // The earliest records went; the rest keep their order.
    std::vector<uint64_t> starts9, starts4;
    for (const auto& r : breaks) {
        if (r.block_id == 9) starts9.push_back(r.start_unix);
        if (r.block_id == 4) starts4.push_back(r.start_unix);
    }
    // Asserted rather than expected: front() on an empty vector is undefined, so the test must
    // stop here if the records are gone.
    ASSERT_EQ(starts9.size(), 4000u);
    EXPECT_EQ(starts9.front(), 1003u);
    EXPECT_TRUE(std::is_sorted(starts9.begin(), starts9.end()));
    EXPECT_EQ(starts4.front(), 1001u);
    // Other blocks' records are untouched and the interleaving is kept.
    EXPECT_EQ(std::vector<BreakRecord>(breaks.begin(), breaks.begin() + 3),
              (std::vector<BreakRecord>{rec(5, 1000, 3), rec(4, 1001, 2), rec(5, 1001, 3)}));
}

}  // namespace
}  // namespace wm
