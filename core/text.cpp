/*
 * Decodes UTF-8 one scalar at a time and builds trimming, counting, shortening, repair and quoting
 * on that. `utf8_sequence_length` is the one decoder. `next_scalar` wraps it and turns a failure
 * into U+FFFD while still moving one byte on, so loops over malformed text end. `is_valid_utf8`
 * and `utf8_lossy` call the decoder directly, because they must tell bad bytes from a genuine
 * U+FFFD. Of the two quoting functions, `append_quoted` copies unescaped runs of the input whole,
 * while `debug_quoted` re-encodes each character. The only state they share is constant tables.
 */
#include "core/text.hpp"

namespace wm {

// Zero-width characters such as U+200B and U+FEFF are not in the list, so `trim_white_space`
// leaves them in place.
bool is_white_space(char32_t c) {
    switch (c) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2000:
        case 0x2001:
        case 0x2002:
        case 0x2003:
        case 0x2004:
        case 0x2005:
        case 0x2006:
        case 0x2007:
        case 0x2008:
        case 0x2009:
        case 0x200A:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return false;
    }
}

// The line and paragraph separators U+2028 and U+2029 are not controls by this test, which is why
// `append_quoted` names them separately.
bool is_control(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

namespace {

// Length of the valid UTF-8 sequence at `pos`, or 0 when the bytes there are not one.
size_t utf8_sequence_length(std::string_view s, size_t pos, char32_t& out) {
    // `pos` must be inside the text, as this byte is read without a check. `out` is written only
    // on success.
    const auto b0 = static_cast<unsigned char>(s[pos]);
    if (b0 < 0x80) {
        out = b0;
        return 1;
    }
    size_t len;
    char32_t c;
    // C0 and C1 are left out because they could only start an overlong two-byte form; that is why
    // the range check at the end has no case for a length of 2. Lead bytes from F5 up would pass
    // U+10FFFF.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        c = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        c = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        c = b0 & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid, and this test also keeps the loop
    // below within bounds.
    if (pos + len > s.size()) return 0;
    for (size_t i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(s[pos + i]);
        if ((b & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits. For E2 80 A6, `c` starts as 0x2, becomes 0x80 and
        // then 0x2026.
        c = (c << 6) | (b & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not valid UTF-8.
    if ((len == 3 && c < 0x800) || (len == 4 && (c < 0x10000 || c > 0x10FFFF)) ||
        (c >= 0xD800 && c <= 0xDFFF))
        return 0;
    out = c;
    return len;
}

}  // namespace

// Needs `pos` below the size and moves it by at least one byte. A truncated sequence such as E2 80
// yields U+FFFD twice, once for each byte.
char32_t next_scalar(std::string_view text, size_t& pos) {
    char32_t c = 0;
    size_t len = utf8_sequence_length(text, pos, c);
    if (len == 0) {
        ++pos;
        return 0xFFFD;
    }
    pos += len;
    return c;
}

// The result is a view into the argument and must not outlive its buffer. Text made up only of
// white space gives an empty view.
std::string_view trim_white_space(std::string_view text) {
    size_t begin = 0;
    while (begin < text.size()) {
        size_t next = begin;
        if (!is_white_space(next_scalar(text, next))) break;
        begin = next;
    }
    size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last scalar.
        size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        size_t probe = start;
        char32_t c = next_scalar(text, probe);
        // The scalar has to end exactly at `end`, or the last bytes are not one character and
        // trimming stops. For 61 C2 A0, `start` goes from 2 to 1, U+00A0 is decoded up to 3, and
        // `end` becomes 1. For 61 A0, `start` reaches 0 but the decoded `a` ends at 1 instead of
        // 2, so the stray byte stays.
        if (probe != end || !is_white_space(c)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

bool contains_control(std::string_view text) {
    for (size_t pos = 0; pos < text.size();)
        if (is_control(next_scalar(text, pos))) return true;
    return false;
}

// Bytes that are not valid UTF-8 count one each, since `next_scalar` steps over them singly.
size_t count_scalars(std::string_view text) {
    size_t n = 0;
    for (size_t pos = 0; pos < text.size(); ++n)
        next_scalar(text, pos);
    return n;
}

std::string truncate_chars(std::string_view text, size_t max) {
    size_t pos = 0;
    for (size_t n = 0; n < max && pos < text.size(); ++n)
        next_scalar(text, pos);
    // Reaching the end means the text fits, even when it has exactly `max` characters. With a
    // `max` of 3, "abc" comes back unchanged and "abcd" becomes "abc…", so a shortened result has
    // `max` + 1 characters. The cut falls between scalars, never inside one.
    if (pos >= text.size()) return std::string(text);
    std::string out(text.substr(0, pos));
    out += "\u2026";
    return out;
}

std::string truncate_for_display(std::string_view text) {
    return truncate_chars(text, 40);
}

// Bytes of multi-byte characters lie outside A to Z, so UTF-8 text stays intact and keeps its
// length.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Folds only ASCII letters: two spellings that differ in the case of an accented letter are
// unequal.
bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

bool is_valid_utf8(std::string_view bytes) {
    char32_t c;
    for (size_t pos = 0; pos < bytes.size();) {
        size_t len = utf8_sequence_length(bytes, pos, c);
        if (len == 0) return false;
        pos += len;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    // U+FFFD takes three bytes, so the output can be longer than the input. The spare 8 bytes
    // cover four lone bad bytes.
    out.reserve(bytes.size() + 8);
    char32_t c;
    for (size_t pos = 0; pos < bytes.size();) {
        size_t len = utf8_sequence_length(bytes, pos, c);
        if (len == 0) {
            out += "\uFFFD";
            // One replacement per maximal invalid prefix: skip continuation bytes that follow.
            ++pos;
            // For E2 80 41 the first byte gives U+FFFD, 80 is skipped here and 41 is copied next.
            // `next_scalar` would report two replacements for the same bytes, so counting scalars
            // before and after repair can give different numbers.
            while (pos < bytes.size() && (static_cast<unsigned char>(bytes[pos]) & 0xC0) == 0x80 &&
                   utf8_sequence_length(bytes, pos, c) == 0)
                ++pos;
        } else {
            out.append(bytes.substr(pos, len));
            pos += len;
        }
    }
    return out;
}

// The inverse of `utf8_sequence_length`: U+2026 becomes E2 80 A6. `c` is expected to be a scalar
// value, which is what `next_scalar` delivers.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

}  // namespace wm

namespace wm {

namespace {

struct CodeRange {
    char32_t first;
    char32_t last;
};

// Characters without a visible form of their own: spaces other than U+0020, line and paragraph
// separators, format characters, private use and noncharacters.
constexpr CodeRange kUnprintable[] = {
    {0x00A0, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},    {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},    {0x08E2, 0x08E2},
    {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},    {0x2028, 0x202F},
    {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},    {0xE000, 0xF8FF},
    {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},    {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},  {0x1D173, 0x1D17A},
    {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
};

// Marks that attach to the character before them (the common combining blocks).
constexpr CodeRange kCombining[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489},   {0x0591, 0x05BD}, {0x05BF, 0x05BF}, {0x05C1, 0x05C2},
    {0x05C4, 0x05C5}, {0x05C7, 0x05C7},   {0x0610, 0x061A}, {0x064B, 0x065F}, {0x0670, 0x0670},
    {0x06D6, 0x06DC}, {0x06DF, 0x06E4},   {0x06E7, 0x06E8}, {0x06EA, 0x06ED}, {0x0900, 0x0902},
    {0x093A, 0x093A}, {0x093C, 0x093C},   {0x0941, 0x0948}, {0x094D, 0x094D}, {0x0951, 0x0957},
    {0x0962, 0x0963}, {0x0E31, 0x0E31},   {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E}, {0x1AB0, 0x1AFF},
    {0x1DC0, 0x1DFF}, {0x20D0, 0x20FF},   {0x302A, 0x302F}, {0x3099, 0x309A}, {0xFE00, 0xFE0F},
    {0xFE20, 0xFE2F}, {0xE0100, 0xE01EF},
};

// Both bounds are inclusive and the scan is linear, so the order of the ranges does not affect the
// result.
template <size_t N>
bool in_ranges(const CodeRange (&ranges)[N], char32_t c) {
    for (const CodeRange& r : ranges)
        if (c >= r.first && c <= r.last) return true;
    return false;
}

// U+FFFD is in neither table and fails the mask test, so `debug_quoted` shows undecodable bytes as
// that character itself and not as an escape.
bool needs_code_escape(char32_t c) {
    if (is_control(c)) return true;
    if ((c & 0xFFFE) == 0xFFFE) return true;  // U+xFFFE and U+xFFFF of every plane
    return in_ranges(kUnprintable, c) || in_ranges(kCombining, c);
}

}  // namespace

void append_quoted(std::string& out, std::string_view text, QuoteStyle style) {
    static constexpr char kHex[] = "0123456789abcdef";
    const bool json = style == QuoteStyle::Json;
    const std::string repaired = json && !is_valid_utf8(text) ? utf8_lossy(text) : std::string();
    // A repaired text holds at least one U+FFFD, so an empty `repaired` can only mean that no
    // repair was made. `s` may point into `repaired`, which therefore has to live until the end of
    // the function.
    const std::string_view s = repaired.empty() ? text : std::string_view(repaired);
    out.push_back('"');
    // Runs of characters that need no escape are copied whole.
    size_t run = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        size_t next = i + 1;
        char32_t scalar = c;
        if (c >= 0x80) {
            // In valid UTF-8 no byte of a multi-byte character is below 0x80, so JSON output can
            // pass over them one by one. The log style has to decode them to find C1 controls and
            // the two separators; an invalid byte decodes to U+FFFD, which is not a control, and
            // stays in the run as it is.
            if (json) continue;
            next = i;
            scalar = next_scalar(s, next);
            if (!is_control(scalar) && scalar != 0x2028 && scalar != 0x2029) {
                i = next - 1;
                continue;
            }
        } else if (c >= 0x20 && c != '"' && c != '\\' && (json || c != 0x7F)) {
            continue;
        }
        // Writes out the pending run before the escape and starts the next run behind the escaped
        // character. For a"b, `a` is copied at `i` = 1, the escape follows, `run` becomes 2, and
        // the append after the loop adds `b`.
        out.append(s.data() + run, i - run);
        run = next;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (json && (c == '\b' || c == '\f')) {
                    out += c == '\b' ? "\\b" : "\\f";
                } else if (json) {
                    out += "\\u00";
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 0xF]);
                } else if (c == 0) {
                    out += "\\0";
                } else {
                    std::string digits;
                    // NUL has its own branch above, so `scalar` is not zero and at least one digit
                    // is produced. The scalar is used because `c` holds only the lead byte of a
                    // longer character.
                    for (char32_t v = scalar; v != 0; v >>= 4)
                        digits.insert(digits.begin(), kHex[v & 0xF]);
                    out += "\\u{" + digits + "}";
                }
        }
        i = next - 1;
    }
    out.append(s.data() + run, s.size() - run);
    out.push_back('"');
}

std::string debug_quoted(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (size_t pos = 0; pos < text.size();) {
        const char32_t c = next_scalar(text, pos);
        switch (c) {
            case '"':
                out += "\\\"";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case 0:
                out += "\\0";
                continue;
            default:
                break;
        }
        if (!needs_code_escape(c)) {
            append_utf8(out, c);
            continue;
        }
        std::string digits;
        for (char32_t v = c; v != 0 || digits.empty(); v >>= 4)
            digits.insert(digits.begin(), kHex[v & 0xF]);
        out += "\\u{" + digits + "}";
    }
    out += '"';
    return out;
}

}  // namespace wm
