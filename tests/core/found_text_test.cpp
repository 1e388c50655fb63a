// The desktop application's forms of found values in decoding refusals, and the quoted text of
// diagnostics.

#include <gtest/gtest.h>

#include "core/json_decode.hpp"
#include "core/text.hpp"

namespace wm {
namespace {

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

TEST(FoundValues, CanonicalFormsOnlyWhenAsked) {
    const json::DecodeOptions canonical{.canonical_found = true};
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
    EXPECT_EQ(error("18446744073709551616", canonical),
              "invalid type: floating point `1.8446744073709552e19`, expected u64");
    EXPECT_EQ(error("18446744073709551616", {}),
              "invalid value: integer `18446744073709551616`, expected u64");
    EXPECT_EQ(error(R"("a\"\\\t\u0000\u0007")", canonical),
              R"(invalid type: string "a\"\\\t\0\u{7}", expected u64)");
}

TEST(DebugQuoted, EscapesWhatCannotBeSeen) {
    EXPECT_EQ(debug_quoted("plain é ü 日本 'x'"), "\"plain é ü 日本 'x'\"");
    EXPECT_EQ(debug_quoted("\"\\\n\r\t"), R"("\"\\\n\r\t")");
    EXPECT_EQ(debug_quoted(std::string("\0\x1b\x7f", 3)), R"("\0\u{1b}\u{7f}")");
    EXPECT_EQ(debug_quoted("e\u0301 \u00a0\u200b\u2028\ufeff\U000F0000"),
              R"("e\u{301} \u{a0}\u{200b}\u{2028}\u{feff}\u{f0000}")");
}

}  // namespace
}  // namespace wm
