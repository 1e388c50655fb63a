/*
 * Pins the JSON layer in its three steps: parsing text into a `Value` tree, decoding integers
 * strictly from that tree, and writing JSON out again. The two reading steps fail differently:
 * `parse` throws a `SyntaxError` with an offset, while the `expect_` functions throw a
 * `DecodeError` whose message here has no position. Tests compare complete messages, so a change
 * of wording or column breaks them.
 */
#include "core/json.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/json_decode.hpp"
#include "core/json_writer.hpp"

namespace wm::json {
namespace {

// The reader's message with its position, or "" when the text parses.
std::string syntax_error(std::string_view text) {
    try {
        parse(text);
        return "";
    } catch (const SyntaxError& e) {
        // The error holds only an offset; the line and column are worked out from the same text
        // afterwards.
        return e.message + position_suffix(text, e.offset);
    }
}

TEST(JsonReader, KeepsOrderDuplicatesNumberKindsAndPositions) {
    const Value v = parse(R"( {"b":1,"a":-2,"b":1.5e3,"c":18446744073709551616} )");
    ASSERT_TRUE(v.is_object());
    // The repeated `b` stays as two members in source order, which leaves the refusal of
    // duplicates to the code that reads the tree.
    ASSERT_EQ(v.members.size(), 4u);
    EXPECT_EQ(v.members[0].key, "b");
    EXPECT_EQ(v.members[2].key, "b");
    EXPECT_EQ(v.members[0].value.type, Type::Unsigned);
    EXPECT_EQ(v.members[1].value.type, Type::Negative);
    EXPECT_EQ(v.members[1].value.i, -2);
    EXPECT_EQ(v.members[2].value.type, Type::Float);
    EXPECT_EQ(v.members[2].value.text, "1.5e3");
    // The value is 2^64, too large for 64 bits, so the reader flags it and does not refuse it.
    EXPECT_TRUE(v.members[3].value.big_integer);
    EXPECT_EQ(v.begin, 1u);
    // Offsets count from the start of the text, including the leading space: the brace is at 1,
    // the key's quotes at 2 and 4, and the key ends just past them at 5.
    EXPECT_EQ(v.members[0].key_end, 5u);
}

TEST(JsonReader, UnescapesStrings) {
    // The last two escapes are a surrogate pair and must join into one character: 0x10000 + (0x3D
    // << 10) + 0x200 = 0x1F600.
    const Value v = parse(R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")");
    EXPECT_EQ(v.text, "a\"\\/\b\f\n\r\t\u00e9\U0001F600");
}

TEST(JsonReader, RefusesHostileAndMalformedInput) {
    // 127 open arrays are the deepest nesting accepted. The 128th bracket is refused as it opens,
    // hence column 128.
    const std::string deep_ok = std::string(127, '[') + std::string(127, ']');
    const std::string deep_bad = std::string(128, '[') + std::string(128, ']');
    EXPECT_EQ(syntax_error(deep_ok), "");
    EXPECT_EQ(syntax_error(deep_bad), "recursion limit exceeded at line 1 column 128");

    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   \n ", "EOF while parsing a value at line 2 column 1"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {std::string("{}\0", 3), "trailing characters at line 1 column 3"},
        {std::string("\"a\0\"", 4),
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"{} x", "trailing characters at line 1 column 4"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"// c\n{}", "expected value at line 1 column 1"},
        {"{a:1}", "key must be a string at line 1 column 2"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\":1 \"b\"}", "expected `,` or `}` at line 1 column 8"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"nulx", "expected ident at line 1 column 4"},
        {"01", "invalid number at line 1 column 2"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"\"\\x\"", "invalid escape at line 1 column 3"},
        {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 7"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
        {"{\"a\":[", "EOF while parsing a list at line 1 column 6"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"1e999", "number out of range at line 1 column 5"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(syntax_error(c.text), c.error) << c.text;
}

TEST(JsonDecode, IntegerWidthsAreStrict) {
    DecodeOptions opt;
    auto u64_error = [&](std::string_view text) -> std::string {
        try {
            expect_u64(parse(text), opt);
            return "";
        } catch (const DecodeError& e) {
            return e.message;
        }
    };
    EXPECT_EQ(u64_error("18446744073709551615"), "");
    EXPECT_EQ(u64_error("-1"), "invalid value: integer `-1`, expected u64");
    // The minus sign alone decides: `-0` is refused although its value would fit.
    EXPECT_EQ(u64_error("-0"), "invalid value: integer `-0`, expected u64");
    EXPECT_EQ(u64_error("1.0"), "invalid type: floating point `1.0`, expected u64");
    EXPECT_EQ(u64_error("1e3"), "invalid type: floating point `1e3`, expected u64");
    EXPECT_EQ(u64_error("18446744073709551616"),
              "invalid value: integer `18446744073709551616`, expected u64");
    EXPECT_EQ(u64_error("\"1\""), "invalid type: string \"1\", expected u64");
    EXPECT_EQ(u64_error("null"), "invalid type: null, expected u64");

    try {
        expect_u8(parse("256"), opt);
        // Without this, a decoder that wrongly accepted 256 would throw nothing and the test would
        // pass.
        FAIL();
    } catch (const DecodeError& e) {
        EXPECT_EQ(e.message, "invalid value: integer `256`, expected u8");
    }
    // The lowest i64 has a magnitude of 2^63, one more than the highest positive i64, so a reader
    // that parsed the digits first and negated afterwards would overflow.
    EXPECT_EQ(expect_i64(parse("-9223372036854775808"), opt), INT64_MIN);
}

TEST(JsonDecode, RedactedTextsNameNoToken) {
    DecodeOptions opt{.redact = true};
    try {
        expect_u64(parse("\"hunter2\""), opt);
        FAIL();
    } catch (const DecodeError& e) {
        EXPECT_EQ(e.message, "invalid type: string, expected u64");
    }
    static constexpr std::array<std::string_view, 2> names{"a", "b"};
    // Redaction drops the found name but still lists the accepted ones, which come from the
    // program and not from the input.
    EXPECT_EQ(unknown_variant_text("secret", names, opt), "unknown variant, expected `a` or `b`");
}

TEST(JsonWriter, CompactAndIndentedLayouts) {
    // Both layouts get identical calls, so they may differ only in white space. An empty array
    // stays `[]` even when indented.
    for (bool pretty : {false, true}) {
        Writer w(pretty);
        w.begin_object();
        w.field_u64("a", 1);
        w.key("b");
        w.begin_array();
        w.end_array();
        w.key("c");
        w.begin_array();
        w.i64(-3);
        // Of these characters only the quote, the backslash and the control character 0x01 are
        // escaped. DEL and the dash pass through as they are.
        w.string("x\"\\\x01\x7f\u2014");
        w.end_array();
        w.end_object();
        if (pretty)
            EXPECT_EQ(w.text(),
                      "{\n  \"a\": 1,\n  \"b\": [],\n  \"c\": [\n    -3,\n    "
                      "\"x\\\"\\\\\\u0001\x7f\u2014\"\n  ]\n}");
        else
            EXPECT_EQ(w.text(), "{\"a\":1,\"b\":[],\"c\":[-3,\"x\\\"\\\\\\u0001\x7f\u2014\"]}");
    }
}

TEST(JsonWriter, ReplacesInvalidUtf8) {
    std::string out;
    // The literal is split because `\xffb` would be read as a single hex escape. The stray byte
    // becomes U+FFFD and the letters around it survive.
    append_string_literal(out,
                          "a\xff"
                          "b");
    EXPECT_EQ(out, "\"a\uFFFDb\"");
}

}  // namespace
}  // namespace wm::json
