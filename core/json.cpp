/*
 * Parses JSON text into values that remember their byte range, either whole, through a watcher, or
 * piece by piece with a cursor. `Parser` is a recursive descent over one position: `value` picks
 * the routine from the first byte, and each routine leaves the position just past what it read. A
 * watcher decides for each part of the outermost container whether it is built or merely checked.
 * `Cursor` creates a short-lived `Parser` at its own position for every step and stores the new
 * position afterwards, so it expects text that has already parsed. Syntax errors are thrown with a
 * byte offset, which `position_suffix` turns into line and column.
 */
#include "core/json.hpp"

#include <cerrno>
#include <cstdlib>
#include <limits>

#include "core/text.hpp"

namespace wm::json {

namespace {

class Parser {
  public:
    explicit Parser(std::string_view text, Watcher* watcher = nullptr, size_t pos = 0)
        : s_(text), pos_(pos), watcher_(watcher) {}

    size_t pos() const { return pos_; }

    // For Cursor: `parts` 2 keeps everything, 1 a container's members or elements hollow, 0
    // nothing of a container.
    Value read(int parts) {
        skip_ws();
        const char c = at_end() ? '\0' : peek();
        // Scalars are read in full whatever `parts` says. The end of the text comes this way too,
        // and `value` raises the error for it.
        if (c != '{' && c != '[') return value(0);
        if (parts == 2) return value(0);
        // This pass checks the whole container and finds its end without building the parts.
        Value v = value(0, false);
        // A container is hollow only when it has contents that were left out, so "{}" and "{ }"
        // are not hollow.
        v.hollow = v.end - v.begin > 2 && !empty_between(v.begin + 1, v.end - 1);
        if (parts == 0 || !v.hollow) return v;
        // One level: the members or elements, each hollow.
        pos_ = v.begin + 1;
        skip_ws();
        const size_t end = v.end;
        // The first pass has already checked the syntax, so this loop steps over colons and commas
        // without testing for errors. It stops at the closing bracket, which sits at end - 1.
        while (pos_ < end - 1) {
            if (c == '{') {
                Member m;
                m.key = string_literal();
                m.key_end = pos_;
                skip_ws();
                ++pos_;  // ':'
                // A nested container comes back hollow from this call, so the recursion goes no
                // deeper than one level.
                m.value = read(0);
                v.members.push_back(std::move(m));
            } else {
                v.items.push_back(read(0));
            }
            skip_ws();
            if (peek() == ',') ++pos_;
            skip_ws();
        }
        pos_ = end;
        return v;
    }

    std::string key() {
        skip_ws();
        return string_literal();
    }
    char next_byte() {
        skip_ws();
        // At the end of the text the position stays where it is and '\0' is returned.
        return at_end() ? '\0' : s_[pos_++];
    }

    Value document() {
        skip_ws();
        Value v = value(0);
        skip_ws();
        // Only white space may follow the value; `prefix` instead leaves the rest of the text to
        // its caller.
        if (pos_ < s_.size()) fail_here("trailing characters");
        return v;
    }

    Value prefix(size_t& end) {
        skip_ws();
        Value v = value(0);
        end = pos_;
        return v;
    }

  private:
    std::string_view s_;
    size_t pos_ = 0;
    Watcher* watcher_ = nullptr;

    // The offset counts bytes up to and including the one at fault, the form `position_suffix`
    // expects.
    [[noreturn]] void fail_at(size_t offset, const char* message) {
        throw SyntaxError{message, offset};
    }
    // At the byte under the cursor: the column counts that byte.
    [[noreturn]] void fail_here(const char* message) { fail_at(pos_ + 1, message); }
    // The offset is the text's length, so the error points at the last byte present.
    [[noreturn]] void fail_eof(const char* message) { fail_at(s_.size(), message); }

    bool at_end() const { return pos_ >= s_.size(); }
    bool empty_between(size_t from, size_t to) const {
        for (size_t k = from; k < to; ++k)
            if (s_[k] != ' ' && s_[k] != '\t' && s_[k] != '\n' && s_[k] != '\r') return false;
        return true;
    }
    char peek() const { return s_[pos_]; }

    void skip_ws() {
        while (pos_ < s_.size()) {
            char c = s_[pos_];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
            ++pos_;
        }
    }

    // A value; with `keep` false it is read and checked but its parts are dropped.
    Value value(int depth, bool keep = true) {
        if (at_end()) fail_eof("EOF while parsing a value");
        const char c = peek();
        switch (c) {
            case '{':
                return object(depth, keep);
            case '[':
                return array(depth, keep);
            case '"': {
                Value v;
                v.type = Type::String;
                v.begin = pos_;
                v.text = string_literal(keep);
                v.end = pos_;
                return v;
            }
            case 't':
                return literal("true", Type::Bool, true);
            case 'f':
                return literal("false", Type::Bool, false);
            case 'n':
                return literal("null", Type::Null, false);
            default:
                if (c == '-' || (c >= '0' && c <= '9')) return number(keep);
                fail_here("expected value");
        }
    }

    // Matching byte by byte separates a cut-off word from a wrong one: "tru" reports the end of
    // the text, "trux" an unexpected identifier at the x.
    Value literal(std::string_view word, Type type, bool b) {
        Value v;
        v.type = type;
        v.boolean = b;
        v.begin = pos_;
        for (char expected : word) {
            if (at_end()) fail_eof("EOF while parsing a value");
            if (peek() != expected) fail_here("expected ident");
            ++pos_;
        }
        v.end = pos_;
        return v;
    }

    static bool is_digit(char c) { return c >= '0' && c <= '9'; }

    // Without `keep` an integer is only checked: its kind and digits are nobody's.
    Value number(bool keep) {
        Value v;
        v.begin = pos_;
        const bool negative = peek() == '-';
        if (negative) ++pos_;
        if (at_end()) fail_eof("EOF while parsing a value");
        if (!is_digit(peek())) fail_here("invalid number");
        // A leading zero must stand alone before any fraction or exponent: "0.5" passes, "01"
        // fails at the 1.
        if (peek() == '0') {
            ++pos_;
            if (!at_end() && is_digit(peek())) fail_here("invalid number");
        } else {
            while (!at_end() && is_digit(peek()))
                ++pos_;
        }
        bool integral = true;
        if (!at_end() && peek() == '.') {
            integral = false;
            ++pos_;
            if (at_end()) fail_eof("EOF while parsing a value");
            if (!is_digit(peek())) fail_here("invalid number");
            while (!at_end() && is_digit(peek()))
                ++pos_;
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            integral = false;
            ++pos_;
            if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
            if (at_end()) fail_eof("EOF while parsing a value");
            if (!is_digit(peek())) fail_here("invalid number");
            while (!at_end() && is_digit(peek()))
                ++pos_;
        }
        v.end = pos_;
        // Fractions and exponents go on even without `keep`, because the range check below needs
        // the converted number.
        if (!keep && integral) return v;
        v.text = std::string(s_.substr(v.begin, v.end - v.begin));
        if (integral) {
            // The conversion reports overflow only through errno, and success does not reset it,
            // so an old value would look like a failure.
            errno = 0;
            char* stop = nullptr;
            if (negative) {
                long long n = std::strtoll(v.text.c_str(), &stop, 10);
                if (errno == 0) {
                    v.type = Type::Negative;
                    v.i = n;
                    return v;
                }
            } else {
                unsigned long long n = std::strtoull(v.text.c_str(), &stop, 10);
                if (errno == 0) {
                    v.type = Type::Unsigned;
                    v.u = n;
                    return v;
                }
            }
            // An integer outside 64 bits becomes a Float marked as big, with its digits still in
            // `text`. 18446744073709551615 stays Unsigned; one more ends up here.
            v.big_integer = true;
        }
        v.type = Type::Float;
        v.f = std::strtod(v.text.c_str(), nullptr);
        // A number such as 1e999 converts to infinity, which JSON cannot express, so it is
        // refused.
        if (v.f == std::numeric_limits<double>::infinity() ||
            v.f == -std::numeric_limits<double>::infinity())
            fail_at(v.end, "number out of range");
        return v;
    }

    // Reads exactly four digits and leaves the position after them; "00e9" gives 0xE9.
    unsigned hex4() {
        unsigned n = 0;
        for (int k = 0; k < 4; ++k) {
            if (at_end()) fail_eof("EOF while parsing a string");
            const char c = peek();
            unsigned d;
            if (c >= '0' && c <= '9')
                d = c - '0';
            else if (c >= 'a' && c <= 'f')
                d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                d = c - 'A' + 10;
            else
                fail_here("invalid escape");
            n = n * 16 + d;
            ++pos_;
        }
        return n;
    }

    // Reads a string literal at the cursor (which is on its opening quote) and returns its
    // unescaped content (without `keep`, only checks it).
    std::string string_literal(bool keep = true) {
        ++pos_;
        std::string out;
        while (true) {
            if (at_end()) fail_eof("EOF while parsing a string");
            const auto c = static_cast<unsigned char>(peek());
            if (c == '"') {
                ++pos_;
                return out;
            }
            if (c == '\\') {
                ++pos_;
                escape(out);
                continue;
            }
            if (c < 0x20)
                fail_here("control character (\\u0000-\\u001F) found while parsing a string");
            if (c < 0x80) {
                // The first byte is known to be plain, so the scan starts after it and the whole
                // ASCII run is appended at once.
                size_t run = pos_ + 1;
                while (run < s_.size()) {
                    const auto d = static_cast<unsigned char>(s_[run]);
                    if (d == '"' || d == '\\' || d < 0x20 || d >= 0x80) break;
                    ++run;
                }
                if (keep) out.append(s_.substr(pos_, run - pos_));
                pos_ = run;
                continue;
            }
            // A multi-byte sequence: copy it only when it is valid UTF-8.
            size_t probe = pos_;
            const char32_t scalar = next_scalar(s_, probe);
            // U+FFFD marks a sequence that could not be decoded, but the text may also hold that
            // character itself. Its own three bytes tell the two cases apart.
            if (scalar == 0xFFFD && s_.substr(pos_, 3) != "\xEF\xBF\xBD")
                fail_here("invalid unicode code point");
            if (keep) out.append(s_.substr(pos_, probe - pos_));
            pos_ = probe;
        }
    }

    void escape(std::string& out) {
        if (at_end()) fail_eof("EOF while parsing a string");
        const char c = peek();
        ++pos_;
        switch (c) {
            case '"':
                out.push_back('"');
                return;
            case '\\':
                out.push_back('\\');
                return;
            case '/':
                out.push_back('/');
                return;
            case 'b':
                out.push_back('\b');
                return;
            case 'f':
                out.push_back('\f');
                return;
            case 'n':
                out.push_back('\n');
                return;
            case 'r':
                out.push_back('\r');
                return;
            case 't':
                out.push_back('\t');
                return;
            case 'u':
                break;
            default:
                // The position is already past the bad letter, so it serves as the offset without
                // adding 1.
                fail_at(pos_, "invalid escape");
        }
        unsigned code = hex4();
        // A low surrogate is valid only as the second half of a pair, which is read further down.
        if (code >= 0xDC00 && code <= 0xDFFF)
            fail_at(pos_, "lone trailing surrogate in hex escape");
        if (code >= 0xD800 && code <= 0xDBFF) {
            if (s_.substr(pos_, 2) != "\\u") {
                if (pos_ + 2 > s_.size() && (pos_ == s_.size() || s_[pos_] == '\\'))
                    fail_eof("EOF while parsing a string");
                fail_at(pos_, "unexpected end of hex escape");
            }
            pos_ += 2;
            const unsigned low = hex4();
            if (low < 0xDC00 || low > 0xDFFF) fail_at(pos_, "lone leading surrogate in hex escape");
            // Each half supplies ten bits above 0x10000. For D83D and DE00 that is 0x10000 +
            // 0xF400 + 0x200 = 0x1F600.
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, code);
    }

    // The outermost container has depth 0, so kMaxDepth nested containers are accepted and one
    // more is refused. This bounds the recursion through `value`, `array` and `object`, and with
    // it the stack they use.
    void enter(int depth) {
        if (depth + 1 > kMaxDepth) fail_here("recursion limit exceeded");
    }

    // The value of a watched member or element, as the watcher asked.
    void watched_value(int depth, Take take) {
        // A skipped part is still checked in full, so a syntax error inside it is thrown all the
        // same.
        Value v = value(depth, take != Take::Skip);
        if (take != Take::Skip) watcher_->whole(std::move(v));
    }

    Value array(int depth, bool keep) {
        enter(depth);
        Value v;
        v.type = Type::Array;
        v.begin = pos_;
        ++pos_;
        skip_ws();
        if (at_end()) fail_eof("EOF while parsing a list");
        if (peek() == ']') {
            ++pos_;
            v.end = pos_;
            return v;
        }
        // Only the parts of the outermost container are offered to the watcher. They go to `whole`
        // or are dropped, so the returned array has no items of its own.
        const bool watched = watcher_ && depth == 0;
        for (size_t index = 0;; ++index) {
            if (watched) {
                // The watcher is asked before the element is read, with the position of its first
                // byte.
                watched_value(depth + 1, watcher_->item(index, pos_));
            } else {
                Value item = value(depth + 1, keep);
                if (keep) v.items.push_back(std::move(item));
            }
            skip_ws();
            if (at_end()) fail_eof("EOF while parsing a list");
            if (peek() == ']') {
                ++pos_;
                v.end = pos_;
                return v;
            }
            if (peek() != ',') fail_here("expected `,` or `]`");
            ++pos_;
            skip_ws();
            if (at_end()) fail_eof("EOF while parsing a value");
            // Without this test the bracket would reach `value` and be reported as a missing
            // value.
            if (peek() == ']') fail_here("trailing comma");
        }
    }

    Value object(int depth, bool keep) {
        enter(depth);
        Value v;
        v.type = Type::Object;
        v.begin = pos_;
        ++pos_;
        skip_ws();
        if (at_end()) fail_eof("EOF while parsing an object");
        if (peek() == '}') {
            ++pos_;
            v.end = pos_;
            return v;
        }
        while (true) {
            if (peek() != '"') fail_here("key must be a string");
            Member m;
            // The key is built even when the member is dropped.
            m.key = string_literal();
            m.key_end = pos_;
            skip_ws();
            if (at_end()) fail_eof("EOF while parsing an object");
            if (peek() != ':') fail_here("expected `:`");
            ++pos_;
            skip_ws();
            if (watcher_ && depth == 0) {
                // As with a watched array, the returned object carries its byte range but no
                // members.
                watched_value(depth + 1, watcher_->member(m.key, m.key_end, pos_));
            } else {
                m.value = value(depth + 1, keep);
                if (keep) v.members.push_back(std::move(m));
            }
            skip_ws();
            if (at_end()) fail_eof("EOF while parsing an object");
            if (peek() == '}') {
                ++pos_;
                v.end = pos_;
                return v;
            }
            if (peek() != ',') fail_here("expected `,` or `}`");
            ++pos_;
            skip_ws();
            if (at_end()) fail_eof("EOF while parsing a value");
            if (peek() == '}') fail_here("trailing comma");
        }
    }
};

}  // namespace

Value parse(std::string_view text) {
    return Parser(text).document();
}

// The watcher is called while parsing goes on, so it may already have received parts when a later
// syntax error is thrown. `end` is set only on success.
Value parse_prefix(std::string_view text, size_t& end, Watcher* watcher) {
    return Parser(text, watcher).prefix(end);
}

// White space is skipped in the temporary parser alone, so the cursor itself does not move.
char Cursor::peek() {
    Parser p(text_, nullptr, pos_);
    p.next_byte();
    return text_[p.pos() - 1];
}

// The position is stored only after a successful read; if the parser throws, the cursor stays put.
Value Cursor::read(int parts) {
    Parser p(text_, nullptr, pos_);
    Value v = p.read(parts);
    pos_ = p.pos();
    return v;
}

Value Cursor::value() {
    return read(2);
}
Value Cursor::hollow() {
    return read(0);
}
Value Cursor::shallow() {
    return read(1);
}
void Cursor::skip() {
    read(0);
}

// `open_` and `first_` grow and shrink together, one entry per container being walked. The entry
// in `open_` remembers where the container began until `next` finds its end.
void Cursor::begin_object() {
    Parser p(text_, nullptr, pos_);
    Value v;
    v.type = Type::Object;
    p.next_byte();
    v.begin = p.pos() - 1;
    pos_ = p.pos();
    open_.push_back(v);
    first_.push_back(true);
}

void Cursor::begin_array() {
    // Both kinds open with a single byte, so only the recorded type has to be corrected.
    begin_object();
    open_.back().type = Type::Array;
}

// Past the separator before the next part, or past the container's end.
bool Cursor::next(char close) {
    Parser p(text_, nullptr, pos_);
    const size_t before = pos_;
    const char c = p.next_byte();
    if (c == close) {
        pos_ = p.pos();
        // The finished container stays available in `ended_` after its entry is popped, marked
        // hollow if at least one part was visited.
        ended_ = open_.back();
        ended_.end = pos_;
        ended_.hollow = !first_.back();
        open_.pop_back();
        first_.pop_back();
        return false;
    }
    // For "[1,2]" the first call goes back to just after the bracket, so the 1 is not swallowed;
    // the second call moves past the comma.
    pos_ = first_.back() ? before : p.pos();  // the first part has no comma before it
    first_.back() = false;
    return true;
}

bool Cursor::next_member(std::string& key, size_t& key_end) {
    if (!next('}')) return false;
    Parser p(text_, nullptr, pos_);
    key = p.key();
    key_end = p.pos();
    // After this the position is at the member's value, which the caller has to read or skip
    // before asking for the next member.
    p.next_byte();  // ':'
    pos_ = p.pos();
    return true;
}

bool Cursor::next_element() {
    return next(']');
}

// Counts an array's elements by its commas without parsing them; `offset` is expected at the
// opening '['. If the array is not closed, `end` becomes the text's length and the count covers
// what was seen.
size_t count_elements(std::string_view text, size_t offset, size_t& end) {
    size_t depth = 0;
    size_t commas = 0;
    bool empty = true;
    for (size_t k = offset; k < text.size(); ++k) {
        const char c = text[k];
        if (c == '"') {
            // Strings are jumped over so that brackets and commas inside them do not count, and a
            // backslash takes the next byte with it so that an escaped quote does not end the
            // string.
            for (++k; k < text.size() && text[k] != '"'; ++k)
                if (text[k] == '\\') ++k;
        } else if (c == '[' || c == '{') {
            ++depth;
        } else if (c == ']' || c == '}') {
            if (--depth == 0) {
                end = k + 1;
                return empty ? 0 : commas + 1;
            }
        } else if (c == ',' && depth == 1) {
            // Commas of nested containers lie at a greater depth and are left out: "[1,[2,3]]" has
            // one that counts, giving 2.
            ++commas;
        }
        // The opening bracket is excluded here. A nested '[' has already raised the depth to 2,
        // and its closing bracket clears the flag instead, so "[ ]" gives 0 and "[[]]" gives 1.
        if (depth == 1 && c != '[' && c != ' ' && c != '\t' && c != '\n' && c != '\r')
            empty = false;
    }
    end = text.size();
    return empty ? 0 : commas + 1;
}

std::string position_suffix(std::string_view text, size_t offset) {
    if (offset > text.size()) offset = text.size();
    size_t line = 1;
    size_t line_start = 0;
    // A newline within the offset starts the next line, so an error on the newline byte itself is
    // reported as column 0 of the line after it.
    for (size_t k = 0; k < offset; ++k) {
        if (text[k] == '\n') {
            ++line;
            line_start = k + 1;
        }
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(offset - line_start);
}

}  // namespace wm::json
