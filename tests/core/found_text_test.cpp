// The decoding vocabulary's reply mode (the desktop application's forms of found values and of
// array-form lengths) beside the daemon's, and the quoted text of diagnostics.

#include <gtest/gtest.h>

#include "core/json_decode.hpp"
#include "core/text.hpp"

namespace wm {
namespace {

// The cases sit on both sides of each change of notation. 1e-5 is written out as `0.00001` while
// 1e-6 takes an exponent, and 1234e12 is written out while 1e16 takes one. A whole number written
// out keeps a trailing `.0`, but an exponent form such as `1e20` has none. Negative zero keeps its
// sign.
TEST(ShortestDouble, PrintsTheShortestDigitsThatReadBack) {
    const std::vector<std::pair<double, std::string>> cases = {
        {2.0, "2.0"},
        {0.5, "0.5"},
        {1800.5, "1800.5"},
        {1e20, "1e20"},
        {1.5e-7, "1.5e-7"},
        {0.0001, "0.0001"},
        {1e-5, "0.00001"},
        {1e-6, "1e-6"},
        {123e15, "1.23e17"},
        {1e16, "1e16"},
        {1234e12, "1234000000000000.0"},
        {-2.25, "-2.25"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {18446744073709551616.0, "1.8446744073709552e19"},
    };
    for (const auto& [x, text] : cases)
        EXPECT_EQ(json::shortest_double_text(x), text) << text;
}

// The same bad values are decoded under both option sets, so a change that leaks the canonical
// spelling into the daemon's messages fails here. In reply mode `1.50` is printed from the parsed
// number and loses its final zero.
TEST(FoundValues, CanonicalFormsOnlyInReplyMode) {
    const json::DecodeOptions canonical{.reply_mode = true};
    const auto error = [](std::string_view text, const json::DecodeOptions& opt) {
        try {
            json::expect_u64(json::parse(text), opt);
        } catch (const json::DecodeError& e) {
            return e.message;
        }
        return std::string("<ok>");
    };
    EXPECT_EQ(error("1.50", canonical), "invalid type: floating point `1.5`, expected u64");
    EXPECT_EQ(error("1.50", {}), "invalid type: floating point `1.50`, expected u64");
    // 2^64 is one more than a u64 holds. Reply mode reports it as a floating point number, while
    // the default mode still calls it an integer and quotes its digits.
    EXPECT_EQ(error("18446744073709551616", canonical),
              "invalid type: floating point `1.8446744073709552e19`, expected u64");
    EXPECT_EQ(error("18446744073709551616", {}),
              "invalid value: integer `18446744073709551616`, expected u64");
    EXPECT_EQ(error(R"("a\"\\\t\u0000\u0007")", canonical),
              R"(invalid type: string "a\"\\\t\0\u{7}", expected u64)");
}

TEST(ArrayForms, ReplyModeReadsTheValuesFirstAndCountsWhatIsLeftOver) {
    static constexpr std::array<std::string_view, 2> keys{"secs", "window_secs"};
    const auto error = [](std::string_view text, const json::DecodeOptions& opt) {
        const json::Value v = json::parse(text);
        try {
            // The tag is taken from the first array element, so the lengths in the messages count
            // only what follows it: four elements give `length 3`.
            const json::TagSplit split = json::split_kind_tag(
                v, "kind", std::array<std::string_view, 1>{"rolling_window"}, "P", false, opt);
            json::walk_payload(v, split, keys, "struct variant P::RollingWindow", 2, opt,
                               [&](size_t, const json::Value& x) { json::expect_u64(x, opt); });
        } catch (const json::DecodeError& e) {
            return e.message;
        }
        return std::string("<ok>");
    };
    const json::DecodeOptions reply{.reply_mode = true};
    EXPECT_EQ(error(R"(["rolling_window",1,2,3])", reply),
              "invalid length 3, expected 2 elements in sequence");
    // There is one value too many here as well, but `"x"` is decoded before the leftovers are
    // counted, so the type error wins.
    EXPECT_EQ(error(R"(["rolling_window","x",2,3])", reply),
              R"(invalid type: string "x", expected u64)");
    EXPECT_EQ(error(R"(["rolling_window","x"])", reply),
              R"(invalid type: string "x", expected u64)");
    // The value 1 decodes, then the second key has nothing to read, and only then is the shortage
    // reported.
    EXPECT_EQ(error(R"(["rolling_window",1])", reply),
              "invalid length 1, expected struct variant P::RollingWindow with 2 elements");
    // The daemon's reading judges the length first.
    EXPECT_EQ(error(R"(["rolling_window","x",2,3])", {}),
              "invalid length 3, expected 2 elements in sequence");
    EXPECT_EQ(error(R"(["rolling_window","x"])", {}),
              "invalid length 1, expected struct variant P::RollingWindow with 2 elements");
}

TEST(DebugQuoted, EscapesWhatCannotBeSeen) {
    EXPECT_EQ(debug_quoted("plain é ü 日本 'x'"), "\"plain é ü 日本 'x'\"");
    EXPECT_EQ(debug_quoted("\"\\\n\r\t"), R"("\"\\\n\r\t")");
    // The length is passed explicitly because the bytes start with a NUL, which would otherwise
    // end the string at once.
    EXPECT_EQ(debug_quoted(std::string("\0\x1b\x7f", 3)), R"("\0\u{1b}\u{7f}")");
    // The combining accent is escaped although the composed `é` above is not, and the no-break
    // space is escaped although the plain space is not. The hex digits are lower case and
    // unpadded.
    EXPECT_EQ(debug_quoted("e\u0301 \u00a0\u200b\u2028\ufeff\U000F0000"),
              R"("e\u{301} \u{a0}\u{200b}\u{2028}\u{feff}\u{f0000}")");
}

}  // namespace
}  // namespace wm
