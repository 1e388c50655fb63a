/*
 * Checks that text is trimmed, counted and cut by Unicode character and not by byte, and that
 * chained error causes print in numbered and one-line form.
 */
#include "core/text.hpp"

#include <gtest/gtest.h>

#include "core/error.hpp"

namespace wm {
namespace {

TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
    EXPECT_EQ(trim_white_space("\u3000\u00a0 a b\u2029\t"), "a b");
    EXPECT_EQ(trim_white_space("\u200b x"), "\u200b x");  // zero-width space is not White_Space
    EXPECT_EQ(trim_white_space(" \u2000\u200a "), "");
}

TEST(Text, TruncatesByCharacters) {
    std::string forty(40, 'a');
    EXPECT_EQ(truncate_for_display(forty), forty);
    EXPECT_EQ(truncate_for_display(forty + "b"), forty + "\u2026");
    std::string umlauts;
    // Each letter takes two bytes; 41 of them are cut to 40 plus the ellipsis, again 41
    // characters.
    for (int i = 0; i < 41; ++i)
        umlauts += "\u00e4";
    EXPECT_EQ(count_scalars(truncate_for_display(umlauts)), 41u);
}

TEST(Error, FullFormNumbersSeveralCauses) {
    Error one = Error("inner").context("outer");
    EXPECT_EQ(one.full(), "outer\n\nCaused by:\n    inner");
    Error two = Error("c").context("b").context("a");
    EXPECT_EQ(two.full(), "a\n\nCaused by:\n    0: b\n    1: c");
    EXPECT_EQ(two.alternate(), "a: b: c");
}

TEST(Error, ShortTextCutsAt500Characters) {
    std::string s500;
    for (int i = 0; i < 500; ++i)
        s500 += "\u00e9";
    EXPECT_EQ(short_error_text(Error(s500)), s500);
    EXPECT_EQ(short_error_text(Error(s500 + "x")), s500 + "\u2026");
    // Trimming happens after joining, so the outer ends are cleaned but the space before "cause"
    // survives beside the separator.
    EXPECT_EQ(short_error_text(Error(" cause \n").context("\n outer")), "outer:  cause");
}

}  // namespace
}  // namespace wm
