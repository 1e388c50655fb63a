/*
 * Fixes the rules a block must meet before it is accepted. normalize_domain turns a typed entry
 * into a bare host or an error code, check_app_matcher does the same for one matcher, and
 * validate_block runs both over a whole block. On success validate_block stores the cleaned,
 * deduplicated lists in the block; on refusal it returns the message to show and leaves the block
 * as it was. Where an input breaks several rules, the cases also fix which one is reported, so the
 * order of the checks is part of the contract.
 */
#include "core/validate.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "support/model_builders.hpp"

namespace wm {
namespace {

using support::base;
using support::cmd;
using support::exe;

// Every block gets id 7 and, unless a test says otherwise, a valid name, so a refusal comes from
// the list or name under test.
Block block_with(std::vector<std::string> domains, std::vector<AppMatcher> apps = {},
                 std::string name = "Work") {
    return support::make_block(7, std::move(name), std::move(domains), std::move(apps));
}

// Needed for characters of more than one byte, which the count-and-char constructor of std::string
// cannot repeat.
std::string repeat(std::string_view s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i)
        out += s;
    return out;
}

// A dotted host name of exactly `bytes` bytes, labels of at most 63 letters.
std::string host_of_length(size_t bytes, std::string_view prefix = "") {
    std::string out(prefix);
    while (out.size() < bytes) {
        size_t room = bytes - out.size();
        if (!out.empty() && out.back() != '.') {
            out += '.';
            --room;
        }
        // For 250 bytes this gives labels of 63, 63, 63 and 58 letters; with three dots that is
        // 189 + 58 + 3 = 250.
        size_t label = std::min<size_t>(room, 63);
        // This happens with 64 bytes of room: a label of 63 would leave one byte, just enough for
        // a dot. With 62 letters, a dot and one more letter the 64 bytes come out exactly.
        if (room - label == 1) --label;  // never leave a lone trailing dot
        out += std::string(label, 'a');
    }
    return out;
}

// ---- normalize_domain -----------------------------------------------------------------------

struct Accepted {
    std::string entry;
    std::string host;
};

TEST(ValidateDomain, NormalisesToBareHost) {
    const std::vector<Accepted> cases = {
        {"HTTPS://Www.Example.COM:8443/path?q=1#top", "www.example.com"},
        {"https://Example.COM.:8443/a/b?c=d#e", "example.com"},
        {"example.com.", "example.com"},
        {"example.com.:443", "example.com"},
        {"hTTp://reddit.com", "reddit.com"},
        {"\u3000\u00a0 news.ycombinator.com/item?id=1\t\n", "news.ycombinator.com"},
        {"example.com#frag", "example.com"},
        {"example.com?x=1", "example.com"},
        {"xn--bcher-kva.example", "xn--bcher-kva.example"},
        {"a-b.c0m", "a-b.c0m"},
        {"example.123a", "example.123a"},
        {host_of_length(249), host_of_length(249)},
        {"WWW." + host_of_length(249), "www." + host_of_length(249)},
    };
    for (const auto& c : cases) {
        auto got = normalize_domain(c.entry);
        // Must stop the test on failure, since value() is read on the next line.
        ASSERT_TRUE(got.ok()) << c.entry << " -> code " << int(got.error());
        EXPECT_EQ(got.value(), c.host) << c.entry;
    }
    // Proves the helper hits the exact length, without which the boundary cases above would show
    // nothing.
    ASSERT_EQ(host_of_length(249).size(), 249u);
}

// One refused entry with the code from normalize_domain and the text validate_block adds after the
// entry.
struct Refused {
    std::string entry;
    DomainError code;
    std::string text;
};

// Each code with the message the user sees, through the block check that shows it.
TEST(ValidateDomain, RefusalsCarryTheirCodeAndMessage) {
    const std::string empty = "hostname is empty";
    const std::string punycode =
        "international domain names must be entered in punycode (xn--…) form";
    const std::string too_long =
        "hostname is too long (max 253 characters including its www. alias)";
    const std::string empty_label =
        "hostname has an empty label (two dots in a row, or a leading dot)";
    const std::string label_long = "a hostname label is too long (max 63 characters between dots)";
    const std::string invalid =
        "hostname contains an invalid character — only letters, digits, dots and hyphens, one "
        "hostname per entry";
    const std::string hyphen = "a hostname label cannot start or end with a hyphen";
    const std::string no_dot = "enter a full hostname with a dot, e.g. reddit.com";
    const std::string ip = "IP addresses cannot be blocked — enter a hostname, e.g. reddit.com";
    const std::string wildcard =
        "wildcards are not supported — reddit.com also blocks www.reddit.com; list other "
        "subdomains explicitly";
    const std::vector<Refused> cases = {
        {"http://", DomainError::Empty, empty},
        {"/reddit.com", DomainError::Empty, empty},
        {"   ", DomainError::Empty, empty},
        {".", DomainError::Empty, empty},
        {":80", DomainError::Empty, empty},
        {"b\u00fccher.de", DomainError::NonAscii, punycode},
        {"b\u00fccher..de", DomainError::NonAscii, punycode},  // before the empty label
        {host_of_length(250), DomainError::TooLong, too_long},
        {"www." + host_of_length(250), DomainError::TooLong, too_long},
        {"example.com..", DomainError::EmptyLabel, empty_label},
        {".example.com", DomainError::EmptyLabel, empty_label},
        {std::string(64, 'a') + ".com", DomainError::LabelTooLong, label_long},
        {"ex_ample.com", DomainError::InvalidCharacter, invalid},
        {"example.com:", DomainError::InvalidCharacter, invalid},  // no digits: not a port
        {"reddit.com youtube.com", DomainError::InvalidCharacter, invalid},
        {"user@example.com", DomainError::InvalidCharacter, invalid},
        {"http://https://x.com", DomainError::InvalidCharacter, invalid},  // one prefix only
        {"-example.com", DomainError::HyphenAtLabelEdge, hyphen},
        {"a.-b_", DomainError::HyphenAtLabelEdge, hyphen},  // hyphen before the characters
        {"localhost", DomainError::NoDot, no_dot},
        {"LOCALHOST.", DomainError::NoDot, no_dot},
        {"192.168.1.1", DomainError::IpAddress, ip},
        {"example.123", DomainError::IpAddress, ip},
        {"*.example.com", DomainError::Wildcard, wildcard},
        {"*.b\u00fccher.de", DomainError::Wildcard, wildcard},  // before the syntax check
    };
    for (const auto& c : cases) {
        auto got = normalize_domain(c.entry);
        ASSERT_FALSE(got.ok()) << c.entry << " -> " << got.value();
        EXPECT_EQ(got.error(), c.code) << c.entry;
        EXPECT_EQ(message(c.code), c.text);

        // A valid domain comes first, so the message has to name the entry that failed and not
        // merely the first one. Long entries are cut in it, hence the call to
        // truncate_for_display.
        Block b = block_with({"ok.example", c.entry});
        EXPECT_EQ(validate_block(b), "domain " + truncate_for_display(c.entry) + ": " + c.text)
            << c.entry;
    }
}

TEST(ValidateDomain, LengthLimitsLeaveRoomForWwwAlias) {
    const std::string www253 = host_of_length(253, "www.");
    ASSERT_EQ(www253.size(), 253u);
    EXPECT_TRUE(normalize_domain(www253).ok());
    const std::string plain250 = host_of_length(250);
    EXPECT_EQ(normalize_domain(plain250).error(), DomainError::TooLong);
    EXPECT_EQ(normalize_domain(host_of_length(254, "www.")).error(), DomainError::TooLong);
    // A trailing dot does not count against the limit.
    EXPECT_TRUE(normalize_domain(www253 + ".").ok());
}

TEST(ValidateDomain, HostnameSyntaxAcceptsEitherCase) {
    // Unlike normalize_domain, this check takes the text as it stands: nothing is trimmed or
    // lowercased, and a trailing dot counts as an empty label.
    EXPECT_EQ(check_hostname_syntax("WwW.Example.COM"), std::nullopt);
    EXPECT_EQ(check_hostname_syntax("xn--80ak6aa92e.com"), std::nullopt);
    EXPECT_EQ(check_hostname_syntax("localhost"), std::nullopt);  // the dot rule is not syntax
    EXPECT_EQ(check_hostname_syntax(""), DomainError::Empty);
    EXPECT_EQ(check_hostname_syntax("example.com."), DomainError::EmptyLabel);
    EXPECT_EQ(check_hostname_syntax("a.b-"), DomainError::HyphenAtLabelEdge);
    EXPECT_EQ(check_hostname_syntax("a*b.com"), DomainError::InvalidCharacter);
    EXPECT_EQ(check_hostname_syntax(host_of_length(254)), DomainError::TooLong);
    // The same overlong host with one accented letter reports the letter, so the ASCII check comes
    // before the length check.
    EXPECT_EQ(check_hostname_syntax(host_of_length(254) + "\u00e9"), DomainError::NonAscii);
}

// ---- check_app_matcher --------------------------------------------------------------------

struct MatcherCase {
    AppMatcher matcher;
    // Empty means that the matcher is accepted; otherwise kept is not compared.
    std::optional<AppMatcherError> error;
    std::string kept;  // the trimmed text when accepted
};

TEST(ValidateApp, ChecksEachKind) {
    const std::string long4097(4097, 'a');
    // The product name counts in the file name of an exe path but not in its directories, while in
    // a cmdline pattern it counts anywhere. The minimum of 3 for patterns is in characters: two
    // emoji take 8 bytes and are still too short. A basename may have 255 characters, and the
    // other kinds are refused at 4097. "relative/wrenmoore" breaks two rules and reports the
    // missing leading slash.
    const std::vector<MatcherCase> cases = {
        {exe("  /usr/bin/steam\t"), std::nullopt, "/usr/bin/steam"},
        {exe("/opt/Wrenmoore/steam"), std::nullopt, "/opt/Wrenmoore/steam"},
        {exe("usr/bin/steam"), AppMatcherError::NotAbsolute, ""},
        {exe("relative/wrenmoore"), AppMatcherError::NotAbsolute, ""},
        {exe("/usr/bin/"), AppMatcherError::Directory, ""},
        {exe("/"), AppMatcherError::Directory, ""},
        {exe("/usr//bin/steam"), AppMatcherError::DotComponent, ""},
        {exe("/usr/./steam"), AppMatcherError::DotComponent, ""},
        {exe("/usr/../steam"), AppMatcherError::DotComponent, ""},
        {exe("/opt/x/WrenMoore-gui"), AppMatcherError::MatchesSelf, ""},
        {exe("/" + std::string(4096, 'a')), AppMatcherError::TooLong, ""},
        {base(" steam "), std::nullopt, "steam"},
        {base(std::string(255, 'b')), std::nullopt, std::string(255, 'b')},
        {base("a/b"), AppMatcherError::ContainsSlash, ""},
        {base(std::string(256, 'b')), AppMatcherError::TooLong, ""},
        {base("WRENMOORED"), AppMatcherError::MatchesSelf, ""},
        {base(long4097), AppMatcherError::TooLong, ""},
        {cmd("abc"), std::nullopt, "abc"},
        {cmd("ab"), AppMatcherError::PatternTooShort, ""},
        {cmd("\u00e9\u00e9"), AppMatcherError::PatternTooShort, ""},
        {cmd("\U0001F600\U0001F600"), AppMatcherError::PatternTooShort, ""},
        {cmd(" ab "), AppMatcherError::PatternTooShort, ""},
        {cmd("--profile=wrenmoore"), AppMatcherError::MatchesSelf, ""},
        {cmd(long4097), AppMatcherError::TooLong, ""},
        {cmd("abc\u0085"), std::nullopt, "abc"},  // U+0085 is white space, trimmed first
        {cmd(""), AppMatcherError::Empty, ""},
        {exe("\u2003\n"), AppMatcherError::Empty, ""},
        {base("ste\x01m"), AppMatcherError::ControlCharacters, ""},
        {cmd("a\u0085b"), AppMatcherError::ControlCharacters, ""},
        {exe("/usr/bin/x\x7f"), AppMatcherError::ControlCharacters, ""},
        {cmd("\x01" + long4097), AppMatcherError::ControlCharacters, ""},  // before the length
    };
    for (const auto& c : cases) {
        auto got = check_app_matcher(c.matcher);
        // Names the failing row in the test output, as all rows share the same assertions.
        const std::string what = std::string(to_string(c.matcher.kind)) + " " + c.matcher.text;
        if (c.error) {
            ASSERT_FALSE(got.ok()) << what;
            EXPECT_EQ(got.error(), *c.error) << what;
        } else {
            ASSERT_TRUE(got.ok()) << what << " -> code " << int(got.error());
            // The kind must come back unchanged, with only the text trimmed.
            EXPECT_EQ(got.value(), (AppMatcher{c.matcher.kind, c.kept})) << what;
        }
    }
}

// Every matcher refusal text, in the form the block check shows it.
TEST(ValidateApp, RefusalMessagesNameKindAndText) {
    struct Case {
        AppMatcher matcher;
        std::string text;
    };
    // The messages show the stored text untrimmed, so two spaces appear as such after "basename".
    // The literal with \x02 is split in two because a hex escape takes in every hex digit that
    // follows, and the letter c is one.
    const std::vector<Case> cases = {
        {base("  "), "basename   : must not be empty"},
        {cmd("ab\x02"
             "c"),
         "cmdline pattern ab\x02"
         "c: cannot contain control characters"},
        {base(std::string(256, 'z')), "basename " + std::string(40, 'z') + "\u2026: is too long"},
        {exe("usr/bin/steam"),
         "exe path usr/bin/steam: must be absolute (start with /), e.g. /usr/bin/steam"},
        {exe("/usr/../bin/steam"),
         "exe path /usr/../bin/steam: cannot contain ., .. or empty (//) components — use the "
         "resolved path"},
        {exe("/usr/bin/"), "exe path /usr/bin/: must name a file, not a directory"},
        {base("bin/steam"),
         "basename bin/steam: cannot contain / — use an exe path for a full path"},
        {cmd("st"),
         "cmdline pattern st: must be at least 3 characters — a shorter pattern would match "
         "nearly every process"},
        {base("Wrenmoore"),
         "basename Wrenmoore: would match Wrenmoore itself, which cannot block itself"},
    };
    for (const auto& c : cases) {
        auto got = check_app_matcher(c.matcher);
        ASSERT_FALSE(got.ok()) << c.matcher.text;
        // The same text is expected from both routes: built from the error code here, and returned
        // by validate_block below. The valid "steam" in front shows that checking goes on past
        // accepted matchers.
        EXPECT_EQ(app_matcher_error_message(c.matcher, got.error()), c.text);
        Block b = block_with({}, {base("steam"), c.matcher});
        EXPECT_EQ(validate_block(b), c.text);
    }
}

TEST(ValidateApp, ProductNameAndDotComponents) {
    EXPECT_TRUE(contains_product_name("xxWrEnMoOrEyy"));
    EXPECT_TRUE(contains_product_name("wrenmoore"));
    EXPECT_FALSE(contains_product_name("wrenmoor"));
    EXPECT_FALSE(contains_product_name("wren moore"));
    // An accented letter in place of the final e is no match; only ASCII case is ignored.
    EXPECT_FALSE(contains_product_name("wrenmoor\u00e9"));

    using C = std::vector<std::string_view>;
    // Only a component that is exactly ".", ".." or empty counts, so "..." and ".steam" are
    // ordinary names. An empty one is what a double or trailing slash leaves when a path is split.
    EXPECT_FALSE(has_dot_component(C{"usr", "bin", "steam"}));
    EXPECT_FALSE(has_dot_component(C{"...", ".steam"}));
    EXPECT_TRUE(has_dot_component(C{"usr", ""}));
    EXPECT_TRUE(has_dot_component(C{"."}));
    EXPECT_TRUE(has_dot_component(C{"a", "..", "b"}));
}

// ---- validate_block -----------------------------------------------------------------------

TEST(ValidateBlock, NameRules) {
    // 200 letters of two bytes each make 400 bytes, which shows that the name limit counts
    // characters.
    const std::string umlauts200 = repeat("\u00e4", 200);
    struct Case {
        std::string name;
        std::optional<std::string> refusal;
    };
    // Trimming serves only to decide whether a name is empty. The control check sees the whole
    // name, so "Work\n" is refused although trimming would remove the newline. It also comes
    // before the length check, as the 301-character case shows.
    const std::vector<Case> cases = {
        {"   ", "name is required"},
        {"\u3000\u2003\u00a0\u2028", "name is required"},
        {"\t\n", "name is required"},  // trimming comes before the control check
        {"\u0085", "name is required"},
        {"Work\n", "name cannot contain control characters"},
        {"Wo\x01rk", "name cannot contain control characters"},
        {"a\u0085", "name cannot contain control characters"},
        {"\x7f" + std::string(300, 'x'), "name cannot contain control characters"},
        {umlauts200, std::nullopt},
        {umlauts200 + "a", "name is too long (max 200 characters)"},
        {" Work ", std::nullopt},
    };
    for (const auto& c : cases) {
        Block b = block_with({"example.com"}, {}, c.name);
        EXPECT_EQ(validate_block(b), c.refusal) << c.name;
        EXPECT_EQ(b.name, c.name);  // never rewritten
    }
}

TEST(ValidateBlock, NormalisesAndDeduplicatesInOrder) {
    // The first and the last two-way repeats reduce to example.com, and the first position is
    // kept. Among the matchers the second basename "steam" goes, while the cmdline pattern with
    // the same text stays.
    Block b = block_with({"Example.com", "news.example", "example.com", "http://example.com/"},
                         {base(" steam "), cmd("steam"), base("steam"), exe("/usr/bin/x")});
    // These settings differ from a plain block so that the comparison would show if validation
    // touched them.
    b.allowance = AllowancePolicy::per_day(5);
    b.allowance_secs_per_day = 1;
    b.lock = LockMode::ChallengeBreaks;
    Block expected = b;
    expected.domains = {"example.com", "news.example"};
    expected.apps = {base("steam"), cmd("steam"), exe("/usr/bin/x")};

    EXPECT_EQ(validate_block(b), std::nullopt);
    EXPECT_EQ(b, expected);
}

TEST(ValidateBlock, ListLimitsAndOrderOfChecks) {
    // The limit applies to the list as entered, before duplicates are removed: 5000 equal entries
    // pass and shrink to one.
    Block many(block_with(std::vector<std::string>(5000, "example.com")));
    EXPECT_EQ(validate_block(many), std::nullopt);
    EXPECT_EQ(many.domains, std::vector<std::string>{"example.com"});

    // Too many entries is refused before any entry is looked at.
    Block too_many = block_with(std::vector<std::string>(5001, "*"));
    EXPECT_EQ(validate_block(too_many), "a block can hold at most 5000 domains");

    Block apps501 = block_with({}, std::vector<AppMatcher>(501, base("steam")));
    EXPECT_EQ(validate_block(apps501), "a block can hold at most 500 app matchers");
    Block apps500 = block_with({}, std::vector<AppMatcher>(500, base("steam")));
    EXPECT_EQ(validate_block(apps500), std::nullopt);
    EXPECT_EQ(apps500.apps.size(), 1u);

    // The matcher limit is checked only once every domain passed.
    Block both = block_with({"localhost"}, std::vector<AppMatcher>(501, base("steam")));
    EXPECT_EQ(validate_block(both),
              "domain localhost: enter a full hostname with a dot, e.g. reddit.com");

    // Either list may be empty, but not both.
    Block apps_only = block_with({}, {exe("/usr/bin/steam")});
    EXPECT_EQ(validate_block(apps_only), std::nullopt);
    Block nothing = block_with({}, {});
    EXPECT_EQ(validate_block(nothing), "a block needs at least one domain or app to block");
}

TEST(ValidateBlock, RefusalLeavesBlockUntouchedAndCutsLongEntries) {
    Block b = block_with({"Example.COM", "http://ok.example/"}, {base(" steam "), base("a/b")});
    // The domains and the first matcher pass and would be rewritten. Since the last matcher fails,
    // none of that may reach the block, so cleaned lists can be stored only after every check has
    // passed.
    const Block before = b;
    EXPECT_EQ(validate_block(b),
              "basename a/b: cannot contain / — use an exe path for a full path");
    EXPECT_EQ(b, before);

    const std::string entry = "https://" + std::string(45, 'x') + "_.com";
    Block cut = block_with({entry});
    EXPECT_EQ(validate_block(cut), "domain https://" + std::string(32, 'x') +
                                       "\u2026: hostname contains an invalid character — only "
                                       "letters, digits, dots and hyphens, one hostname per entry");
}

}  // namespace
}  // namespace wm
