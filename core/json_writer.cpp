/*
 * Builds JSON text in one growing buffer, compact or indented. A stack holds one level per open
 * container with its count of entries, which decides commas and line breaks. Every value passes
 * through before_value, while key writes the separator for a member and sets after_key_ so that
 * the value adds none. Each begin call needs its matching end call.
 */
#include "core/json_writer.hpp"

#include "core/text.hpp"

namespace wm::json {

Writer::Writer(bool pretty, int depth) : pretty_(pretty), base_depth_(static_cast<size_t>(depth)) {
    out_.reserve(128);
}

void Writer::newline_indent(size_t depth) {
    out_.push_back('\n');
    out_.append(2 * depth, ' ');
}

// Separates an array element from the one before it; a value at top level gets no separator.
void Writer::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (stack_.empty()) return;
    Level& level = stack_.back();
    if (level.count > 0) out_.push_back(',');
    // With base depth 1 and one open container the depth is 2, so the line starts with four
    // spaces.
    if (pretty_) newline_indent(base_depth_ + stack_.size());
    ++level.count;
}

void Writer::key(std::string_view name) {
    // A key outside any object writes a lone member (a fragment of an enclosing object).
    if (!stack_.empty()) {
        Level& level = stack_.back();
        if (level.count > 0) out_.push_back(',');
        if (pretty_) newline_indent(base_depth_ + stack_.size());
        // Counted here because before_value returns early for the value after a key.
        ++level.count;
    }
    append_string_literal(out_, name);
    out_ += pretty_ ? ": " : ":";
    after_key_ = true;
}

void Writer::open(char bracket, bool object) {
    before_value();
    out_.push_back(bracket);
    stack_.push_back({object, 0});
}

// Needs an open level, as the stack is read without a check.
void Writer::close(char bracket) {
    const Level level = stack_.back();
    stack_.pop_back();
    // The level is popped first, so the bracket lines up with the line that opened it. A count of
    // zero keeps an empty container on one line, as [] or {}.
    if (pretty_ && level.count > 0) newline_indent(base_depth_ + stack_.size());
    out_.push_back(bracket);
}

void Writer::begin_object() {
    open('{', true);
}
void Writer::end_object() {
    close('}');
}
void Writer::begin_array() {
    open('[', false);
}
void Writer::end_array() {
    close(']');
}

void Writer::null() {
    before_value();
    out_ += "null";
}

void Writer::boolean(bool b) {
    before_value();
    out_ += b ? "true" : "false";
}

void Writer::u64(uint64_t n) {
    before_value();
    out_ += std::to_string(n);
}

void Writer::i64(int64_t n) {
    before_value();
    out_ += std::to_string(n);
}

void Writer::string(std::string_view text) {
    before_value();
    append_string_literal(out_, text);
}

// An empty optional still writes its key, with null as the value.
void Writer::field_opt_string(std::string_view k, const std::optional<std::string>& t) {
    key(k);
    if (t)
        string(*t);
    else
        null();
}

void Writer::field_opt_u64(std::string_view k, const std::optional<uint64_t>& n) {
    key(k);
    if (n)
        u64(*n);
    else
        null();
}

void Writer::field_string_list(std::string_view k, const std::vector<std::string>& list) {
    key(k);
    begin_array();
    for (const auto& s : list)
        string(s);
    end_array();
}

void append_string_literal(std::string& out, std::string_view text) {
    append_quoted(out, text, QuoteStyle::Json);
}

}  // namespace wm::json
