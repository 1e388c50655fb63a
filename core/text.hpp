#pragma once
// Unicode text helpers with fixed tables: no locale, no <cctype> classification.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace wm {

// True for the 25 code points with the Unicode White_Space property.
bool is_white_space(char32_t c);
// True for U+0000..U+001F and U+007F..U+009F.
bool is_control(char32_t c);

// Decodes the scalar at `pos` of valid UTF-8 and advances `pos`. Bytes that do not form valid
// UTF-8 decode one at a time as U+FFFD.
char32_t next_scalar(std::string_view text, size_t& pos);

// Removes leading and trailing White_Space characters.
std::string_view trim_white_space(std::string_view text);

bool contains_control(std::string_view text);

// Number of Unicode scalar values.
size_t count_scalars(std::string_view text);

// The first `max` characters followed by "…" when the text is longer, else the text itself.
std::string truncate_chars(std::string_view text, size_t max);

// At most 40 characters, then "…".
std::string truncate_for_display(std::string_view text);

// Changes only the letters A to Z.
std::string ascii_lower(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);

bool is_valid_utf8(std::string_view bytes);
// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

void append_utf8(std::string& out, char32_t c);

// How append_quoted escapes, beside a quotation mark and a backslash (each behind a backslash)
// and LF, CR and tab (as \n, \r, \t):
// - Json: a JSON string literal: BS and FF as \b and \f, other characters below U+0020 as
//   \u00xx, everything else as it is (invalid UTF-8 replaced by U+FFFD first);
// - Log: a log field, which client text cannot break into lines or forge: NUL as \0, every
//   other control character and U+2028, U+2029 as \u{hex}, everything else byte for byte.
enum class QuoteStyle : uint8_t { Json, Log };

// Appends `text` between double quotes, escaped in `style`.
void append_quoted(std::string& out, std::string_view text, QuoteStyle style);

// The text between double quotes as diagnostics show it: a quote or backslash preceded by a
// backslash, tab, CR, LF and NUL as \t \r \n \0, and other control characters, unprintable
// characters and combining marks as \u{hex}; every other character unchanged.
std::string debug_quoted(std::string_view text);

}  // namespace wm
