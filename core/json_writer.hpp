#pragma once
// The JSON writer of every record: compact on the socket (no white space), indented in the state
// file (two spaces per level, one member or element per line, ": " after a key, an empty array
// as "[]", no final line break). Keys come in the order the caller writes them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wm::json {

class Writer {
  public:
    // `depth` is the nesting depth at which the first value starts (for a value written inside
    // an enclosing indented document).
    explicit Writer(bool pretty = false, int depth = 0);

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    // The next member's key; the value follows with one of the value calls.
    void key(std::string_view name);

    void null();
    void boolean(bool b);
    void u64(uint64_t n);
    void i64(int64_t n);
    void string(std::string_view text);

    // Members: key and value in one call.
    void field_null(std::string_view k) {
        key(k);
        null();
    }
    void field_bool(std::string_view k, bool b) {
        key(k);
        boolean(b);
    }
    void field_u64(std::string_view k, uint64_t n) {
        key(k);
        u64(n);
    }
    void field_i64(std::string_view k, int64_t n) {
        key(k);
        i64(n);
    }
    void field_string(std::string_view k, std::string_view t) {
        key(k);
        string(t);
    }
    void field_opt_string(std::string_view k, const std::optional<std::string>& t);
    void field_opt_u64(std::string_view k, const std::optional<uint64_t>& n);
    void field_string_list(std::string_view k, const std::vector<std::string>& list);
    // A member whose value is the array of `items`, each written by write_one(*this, item).
    template <class Items, class WriteOne>
    void field_list(std::string_view k, const Items& items, WriteOne&& write_one) {
        key(k);
        list(items, write_one);
    }
    // The array of `items`, each written by write_one(*this, item).
    template <class Items, class WriteOne>
    void list(const Items& items, WriteOne&& write_one) {
        begin_array();
        for (const auto& item : items)
            write_one(*this, item);
        end_array();
    }

    // Room for `bytes` of output at once: a writer that knows roughly how much it will write
    // saves growing (and faulting in) its buffer step by step.
    void reserve(size_t bytes) { out_.reserve(bytes); }

    bool pretty() const { return pretty_; }
    const std::string& text() const { return out_; }
    std::string take() { return std::move(out_); }

  private:
    struct Level {
        bool object;
        size_t count;
    };
    void before_value();
    void open(char bracket, bool object);
    void close(char bracket);
    void newline_indent(size_t depth);

    bool pretty_;
    size_t base_depth_;
    bool after_key_ = false;
    std::vector<Level> stack_;
    std::string out_;
};

// A JSON string literal: quotation mark and backslash escaped, control characters below U+0020
// as \b \f \n \r \t or \u00xx, everything else as UTF-8 (invalid UTF-8 replaced by U+FFFD).
void append_string_literal(std::string& out, std::string_view text);

}  // namespace wm::json
