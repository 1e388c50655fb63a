#pragma once
// A strict JSON reader. It keeps what general-purpose readers lose and what our decoding rules
// need: member order and duplicate keys, the kind of every number with its source text, and the
// byte position of every value. It refuses a BOM, NUL bytes, comments, trailing commas,
// anything after the value, nesting deeper than 127 levels, and invalid UTF-8.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wm::json {

enum class Type : uint8_t { Null, Bool, Unsigned, Negative, Float, String, Array, Object };

struct Member;

struct Value {
    Type type = Type::Null;
    bool boolean = false;
    uint64_t u = 0;            // Unsigned
    int64_t i = 0;             // Negative
    double f = 0;              // Float
    bool big_integer = false;  // a Float written without fraction or exponent (out of 64-bit range)
    bool hollow = false;       // a non-empty container read without its parts (Cursor::hollow)
    std::string text;          // a string's content; a number's source text
    std::vector<Value> items;
    std::vector<Member> members;
    size_t begin = 0;  // offset of the value's first byte
    size_t end = 0;    // offset just past its last byte

    bool is_null() const { return type == Type::Null; }
    bool is_object() const { return type == Type::Object; }
    bool is_array() const { return type == Type::Array; }
    bool is_string() const { return type == Type::String; }
};

struct Member {
    std::string key;
    size_t key_end = 0;  // offset just past the key's closing quote
    Value value;
};

inline constexpr int kMaxDepth = 127;

// A reading failure: the reader's message and the offset just past the byte at which reading
// stopped (the end of the input for an early end).
struct SyntaxError {
    std::string message;
    size_t offset = 0;
};

// Parses one JSON document with optional white space (space, tab, LF, CR) around it. Throws
// SyntaxError.
Value parse(std::string_view text);

// What a watcher wants of a value at the top of a document.
enum class Take : uint8_t {
    Skip,   // nothing: the value is read and checked, and no part of it is kept
    Whole,  // the value, handed over once read
};

// Sees the top of a document while it is read, so that a reader can act on each part as soon as
// it arrives and keep only what it needs. Any call may throw to stop reading there.
class Watcher {
  public:
    virtual ~Watcher() = default;
    // The document is an object: a member's key has been read (its closing quote ends at
    // `key_end`) and its value starts at `value_offset`.
    virtual Take member(const std::string& key, size_t key_end, size_t value_offset) = 0;
    // The document is an array: its element `index` starts at `offset`.
    virtual Take item(size_t index, size_t offset) = 0;
    // The value that member() or item() asked for, read whole.
    virtual void whole(Value value) = 0;
};

// Parses one JSON value after optional white space and stops behind it: what follows is left to
// the caller, whose offset `end` receives. With a watcher, the document's own object or array
// keeps no members or elements: they are the watcher's. Throws SyntaxError.
Value parse_prefix(std::string_view text, size_t& end, Watcher* watcher);

// Reads a document already read whole (so well-formed) value by value, for readers that decode
// as they go and hold no tree of what they pass. Every read starts at the next value.
class Cursor {
  public:
    explicit Cursor(std::string_view text, size_t offset = 0) : text_(text), pos_(offset) {}

    // The first byte of the next value.
    char peek();
    std::string_view text() const { return text_; }
    size_t offset() const { return pos_; }
    // Where the cursor stands, to come back to (a reader that reads a value again, or gives up
    // on one half-read).
    struct Mark {
        size_t offset;
        size_t depth;
    };
    Mark mark() const { return {pos_, open_.size()}; }
    void back_to(Mark m) {
        pos_ = m.offset;
        open_.resize(m.depth);
        first_.resize(m.depth);
    }

    // The next value as a tree.
    Value value();
    // The next value, a container without its parts (hollow when it had some).
    Value hollow();
    // The next value, a container with its members or elements hollow.
    Value shallow();
    void skip();

    // An object: false once it has ended; else its next key is read (its closing quote ends at
    // `key_end`) and the member's value comes next.
    void begin_object();
    bool next_member(std::string& key, size_t& key_end);
    // An array: false once it has ended; else an element comes next.
    void begin_array();
    bool next_element();
    // The container that last ended, as a value without parts (for refusals positioned at its
    // end).
    Value ended() const { return ended_; }

  private:
    Value read(int keep);
    bool next(char close);

    std::string_view text_;
    size_t pos_;
    std::vector<bool> first_;  // per open container: no member or element read yet
    std::vector<Value> open_;
    Value ended_;
};

// The number of elements of the array that starts at `offset` of a document already read whole
// (so well-formed), and in `end` the offset just past it.
size_t count_elements(std::string_view text, size_t offset, size_t& end);

// " at line L column C" for an offset of `text`: lines counted from 1, the column being the
// number of bytes of that line up to the offset.
std::string position_suffix(std::string_view text, size_t offset);

}  // namespace wm::json
