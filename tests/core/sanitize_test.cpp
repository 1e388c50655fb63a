/*
 * Pins down how stored blocks are repaired in place and how each repair is reported.
 * sanitize_block rewrites the domains and app matchers of one block and appends a note per change,
 * while conditions it cannot repair, such as a bad name or an oversized list, are only noted.
 * sanitize_state applies this to the saved blocks first and the active ones after. The expected
 * notes are compared as whole vectors, so wording, order and number all matter.
 */
#include "core/sanitize.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/text.hpp"
#include "support/model_builders.hpp"

namespace wm {
namespace {

using Notes = std::vector<std::string>;

using support::base;
using support::cmd;
using support::exe;
using support::make_block;

// Starts from an empty note list on each call, so a test sees only the notes of its own block. The
// block is taken by reference because the repairs are made in it, and callers check it afterwards.
// The label "saved" comes back in parentheses in every expected note.
Notes sanitize_one(Block& b) {
    Notes notes;
    sanitize_block("saved", b, notes);
    return notes;
}

TEST(SanitizeBlock, CanonicalBlockYieldsNothing) {
    // The spaces around the name are neither trimmed nor reported. The same text "steam" may stand
    // as a basename and as a cmdline pattern, since duplicates are judged by kind and text
    // together.
    Block b = make_block(1, " Work ", {"example.com", "xn--bcher-kva.example"},
                         {exe("/usr/bin/steam"), base("steam"), cmd("steam")});
    // The copy must be taken before the call, because the pass edits its argument.
    const Block before = b;
    EXPECT_EQ(sanitize_one(b), Notes{});
    EXPECT_EQ(b, before);
}

TEST(SanitizeBlock, DomainNotes) {
    Block b = make_block(4, "Work", {"Example.COM"});
    EXPECT_EQ(sanitize_one(b), Notes{"block 4 (saved) Work: domain Example.COM normalized to "
                                     "example.com"});
    EXPECT_EQ(b.domains, std::vector<std::string>{"example.com"});

    // One entry can give two notes: A.com is first lowercased to a.com, which is reported, and
    // then removed because a.com is already kept. The wildcard is dropped, so a.com and c.com
    // remain in their old order.
    Block dup = make_block(5, "Work", {"a.com", "A.com", "*.b.com", "c.com"});
    EXPECT_EQ(sanitize_one(dup),
              (Notes{"block 5 (saved) Work: domain A.com normalized to a.com",
                     "block 5 (saved) Work: removed duplicate domain a.com",
                     "block 5 (saved) Work: dropped domain *.b.com: wildcards are not supported — "
                     "reddit.com also blocks www.reddit.com; list other subdomains explicitly"}));
    EXPECT_EQ(dup.domains, (std::vector<std::string>{"a.com", "c.com"}));

    // The stored entry is cut for display; the canonical form is shown whole.
    const std::string host = std::string(50, 'q') + ".com";
    Block cut = make_block(6, "Work", {"HTTPS://" + host + "/"});
    EXPECT_EQ(sanitize_one(cut), Notes{"block 6 (saved) Work: domain HTTPS://" +
                                       std::string(32, 'q') + "\u2026 normalized to " + host});
}

TEST(SanitizeBlock, MatcherNotes) {
    // " steam" is trimmed before duplicates are looked for, so the second basename is the one
    // removed. The double space in its note is the separator followed by the stored leading space.
    // The cmdline pattern "steam" stays because it is of another kind.
    Block b = make_block(2, "Games", {"example.com"},
                         {base(" steam"), base("steam"), cmd("steam"), exe("usr/bin/x"),
                          cmd("wrenmoore-gui --tray")});
    EXPECT_EQ(sanitize_one(b),
              (Notes{"block 2 (saved) Games: basename  steam normalized to steam",
                     "block 2 (saved) Games: removed duplicate basename steam",
                     "block 2 (saved) Games: dropped exe path usr/bin/x: must be absolute (start "
                     "with /), e.g. /usr/bin/steam",
                     "block 2 (saved) Games: dropped cmdline pattern wrenmoore-gui --tray: would "
                     "match Wrenmoore itself, which cannot block itself"}));
    EXPECT_EQ(b.apps, (std::vector<AppMatcher>{base("steam"), cmd("steam")}));
}

TEST(SanitizeBlock, NameReasonsAndPrefix) {
    struct Case {
        std::string name;
        std::string note;
    };
    // 45 characters are well within the 200 allowed for a name but over the 40 shown in a note, so
    // only the prefix is affected.
    const std::string long_name = std::string(45, 'n');
    // The prefix shows the stored name untrimmed, so an empty name leaves a space before the
    // colon. A name of white space alone counts as empty, and 201 characters is one over the
    // limit.
    const std::vector<Case> cases = {
        {"", "block 3 (saved) : name is empty — edits will be refused until it is renamed"},
        {"\u2003 \t",
         "block 3 (saved) \u2003 \t: name is empty — edits will be refused until it "
         "is renamed"},
        {"Wo\nrk",
         "block 3 (saved) Wo\nrk: name contains control characters — edits will be "
         "refused until it is renamed"},
        {std::string(201, 'n'), "block 3 (saved) " + std::string(40, 'n') +
                                    "\u2026: name is too long — edits will be refused until it "
                                    "is renamed"},
    };
    for (const auto& c : cases) {
        Block b = make_block(3, c.name, {"example.com"});
        EXPECT_EQ(sanitize_one(b), Notes{c.note});
        // A bad name is reported but left as stored; renaming is up to the user.
        EXPECT_EQ(b.name, c.name);
    }
    // A long but acceptable name is cut in every prefix.
    Block b = make_block(8, long_name, {"Example.com"});
    EXPECT_EQ(sanitize_one(b), Notes{"block 8 (saved) " + std::string(40, 'n') +
                                     "\u2026: domain Example.com normalized to example.com"});
}

TEST(SanitizeBlock, LimitsAndNothingLeftAreOnlyReported) {
    std::vector<std::string> domains;
    // Each name is different, so removing duplicates cannot bring the list back under the limit.
    for (int i = 0; i < 6000; ++i)
        domains.push_back("d" + std::to_string(i) + ".example");
    std::vector<AppMatcher> apps;
    for (int i = 0; i < 501; ++i)
        apps.push_back(base("app" + std::to_string(i)));
    Block big = make_block(9, "Big", domains, apps);
    EXPECT_EQ(sanitize_one(big),
              (Notes{"block 9 (saved) Big: 6000 domains exceeds the 5000 limit — edits will be "
                     "refused until it is trimmed",
                     "block 9 (saved) Big: 501 app matchers exceeds the 500 limit — edits will be "
                     "refused until it is trimmed"}));
    // Nothing is trimmed to fit: all 6000 domains and 501 matchers must still be there.
    EXPECT_EQ(big.domains.size(), 6000u);
    EXPECT_EQ(big.apps.size(), 501u);

    // The only entry has no dot and is dropped, which leaves both lists empty and brings the
    // second note.
    Block empty = make_block(10, "Gone", {"localhost"});
    EXPECT_EQ(sanitize_one(empty),
              (Notes{"block 10 (saved) Gone: dropped domain localhost: enter a full hostname with "
                     "a dot, e.g. reddit.com",
                     "block 10 (saved) Gone: nothing left to block — edits will be refused until a "
                     "domain or app is added"}));
    EXPECT_TRUE(empty.domains.empty());
    EXPECT_TRUE(empty.apps.empty());
}

TEST(SanitizeBlock, NotesComeInAFixedOrder) {
    // The limits are checked after the repairs. The 2 domains here and 5000 more make 5002, less
    // one duplicate, which gives the 5001 in the note. The 2 matchers and 500 more make 502, less
    // the dropped x/y, which gives 501.
    Block b = make_block(11, "", {"A.com", "a.com"}, {base(" x"), base("x/y")});
    for (int i = 0; i < 5000; ++i)
        b.domains.push_back("n" + std::to_string(i) + ".example");
    for (int i = 0; i < 500; ++i)
        b.apps.push_back(base("app" + std::to_string(i)));
    const std::string p = "block 11 (saved) : ";
    // The order is name, domain repairs, domain limit, matcher repairs, matcher limit.
    EXPECT_EQ(sanitize_one(b),
              (Notes{p + "name is empty — edits will be refused until it is renamed",
                     p + "domain A.com normalized to a.com", p + "removed duplicate domain a.com",
                     p + "5001 domains exceeds the 5000 limit — edits will be refused until it "
                         "is trimmed",
                     p + "basename  x normalized to x",
                     p + "dropped basename x/y: cannot contain / — use an exe path for a full "
                         "path",
                     p + "501 app matchers exceeds the 500 limit — edits will be refused until "
                         "it is trimmed"}));
}

// ---- sanitize_state -----------------------------------------------------------------------

State messy_state() {
    State s;
    s.next_id = 40;
    s.blocks = {
        make_block(1, "Clean", {"example.com"}, {base("steam")}),
        make_block(2, "\tTabbed", {"Example.com.", "example.com", "*.x.com"}, {cmd(" abc ")}),
        make_block(3, "Empty", {"http://"}, {exe("/opt/wrenmoore/steam")}),
    };
    // An active block carries its own copy of the block, with the same id 2 but a shorter domain
    // list. It has to be repaired separately from the saved one.
    ActiveBlock a;
    a.block = make_block(2, "\tTabbed", {"Example.com."});
    a.started_at_unix = 100;
    a.ends_at_unix = 200;
    // These fields get distinctive values so that comparing whole states shows if the pass
    // disturbs something other than domains and matchers.
    a.originator = {OriginatorKind::Schedule, 5};
    a.break_until_unix = 150;
    a.apps_enforced = true;
    a.lock = LockMode::PasswordBreaks;
    a.allowance = AllowancePolicy::per_day(60);
    s.active = {a};
    s.breaks = {{2, 120, 30, 739000}};
    s.password_hash = "$argon2id$...";
    return s;
}

TEST(SanitizeState, SavedThenActiveAndNothingElseChanges) {
    State s = messy_state();
    // The expected state is the input with only the repaired lists replaced by hand.
    State expected = s;
    expected.blocks[1].domains = {"example.com"};
    expected.blocks[1].apps = {cmd("abc")};
    expected.blocks[2].domains = {};
    // The matcher stays although a directory in its path holds the product name. It also keeps
    // block 3 from being empty, so no "nothing left to block" note is expected.
    expected.blocks[2].apps = {exe("/opt/wrenmoore/steam")};
    expected.active[0].block.domains = {"example.com"};

    const Notes notes = sanitize_state(s);
    EXPECT_EQ(s, expected);
    const std::string saved2 = "block 2 (saved) \tTabbed: ";
    const std::string saved3 = "block 3 (saved) Empty: ";
    const std::string active2 = "block 2 (active) \tTabbed: ";
    EXPECT_EQ(notes,
              (Notes{saved2 + "name contains control characters — edits will be refused until "
                              "it is renamed",
                     saved2 + "domain Example.com. normalized to example.com",
                     saved2 + "removed duplicate domain example.com",
                     saved2 + "dropped domain *.x.com: wildcards are not supported — reddit.com "
                              "also blocks www.reddit.com; list other subdomains explicitly",
                     saved2 + "cmdline pattern  abc  normalized to abc",
                     saved3 + "dropped domain http://: hostname is empty",
                     active2 + "name contains control characters — edits will be refused until "
                               "it is renamed",
                     active2 + "domain Example.com. normalized to example.com"}));
}

TEST(SanitizeState, SecondPassChangesNothingAndRepeatsOnlyUnrepairedConditions) {
    State s = messy_state();
    // Add every condition the pass cannot repair: limits and a block with nothing left.
    for (int i = 0; i < 5001; ++i)
        s.blocks[0].domains.push_back("x" + std::to_string(i) + ".io");
    for (int i = 0; i < 501; ++i)
        s.blocks[0].apps.push_back(cmd("pattern " + std::to_string(i)));
    // This block combines a name over 200 characters with entries that are both dropped, an IP
    // address and an empty basename, so nothing is left in it.
    s.blocks.push_back(make_block(4, std::string(300, 'L'), {"1.2.3.4"}, {base("")}));

    const Notes first = sanitize_state(s);
    const State after_first = s;
    const Notes second = sanitize_state(s);
    EXPECT_EQ(s, after_first);

    Notes unrepaired;
    // Repairs do not carry this phrase, so it separates lasting conditions from changes already
    // made. The order of the first pass is kept, which the comparison with the second pass relies
    // on.
    for (const auto& n : first)
        if (n.find("— edits will be refused until") != std::string::npos) unrepaired.push_back(n);
    EXPECT_EQ(unrepaired.size(), 6u);  // two names, two limits, one nothing-left, one active name
    EXPECT_EQ(second, unrepaired);
    EXPECT_EQ(sanitize_state(s), second);
}

}  // namespace
}  // namespace wm
