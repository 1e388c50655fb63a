/*
 * Builds and searches a chain of error links kept outermost first. The constructor adds the first
 * link and `context` inserts further ones in front, so the original cause stays last. The text
 * functions walk the chain forwards, while `os_code` walks it backwards to reach the innermost
 * code.
 */
#include "core/error.hpp"

#include <cerrno>
#include <cstring>

#include "core/text.hpp"

namespace wm {

Error::Error(std::string message, ErrorKind kind, int os_code) {
    chain_.push_back(ErrorLink{std::move(message), kind, os_code});
}

Error Error::os(int code) {
    return Error(std::strerror(code), ErrorKind::Os, code);
}

Error Error::os(int code, std::string context) {
    return os(code).context(std::move(context));
}

// Call this before anything else can overwrite errno.
Error Error::last_os() {
    return os(errno);
}

Error Error::last_os(std::string context) {
    return os(errno, std::move(context));
}

Error& Error::context(std::string message, ErrorKind kind) & {
    // The new link gets no system code of its own; a code deeper in the chain is still found by
    // `os_code` and `has_os_code`.
    chain_.insert(chain_.begin(), ErrorLink{std::move(message), kind});
    return *this;
}

Error&& Error::context(std::string message, ErrorKind kind) && {
    chain_.insert(chain_.begin(), ErrorLink{std::move(message), kind});
    return std::move(*this);
}

namespace {

// Writes `text` with every continuation line indented by `indent` spaces.
void append_indented(std::string& out, std::string_view text, size_t indent) {
    for (char c : text) {
        out.push_back(c);
        if (c == '\n') out.append(indent, ' ');
    }
}

}  // namespace

std::string Error::full() const {
    std::string out = chain_.front().message;
    if (chain_.size() == 1) return out;
    out += "\n\nCaused by:";
    const bool numbered = chain_.size() > 2;
    for (size_t i = 1; i < chain_.size(); ++i) {
        out += '\n';
        if (numbered) {
            std::string number = std::to_string(i - 1);
            // The number is right-aligned to five columns and followed by ": ", which makes the
            // seven columns used to indent continuation lines. The first cause prints as "    0:
            // ".
            out.append(number.size() < 5 ? 5 - number.size() : 0, ' ');
            out += number;
            out += ": ";
            append_indented(out, chain_[i].message, 7);
        } else {
            out += "    ";
            append_indented(out, chain_[i].message, 4);
        }
    }
    return out;
}

std::string Error::alternate() const {
    std::string out;
    for (size_t i = 0; i < chain_.size(); ++i) {
        if (i > 0) out += ": ";
        out += chain_[i].message;
    }
    return out;
}

bool Error::has_kind(ErrorKind kind) const {
    for (const auto& link : chain_)
        if (link.kind == kind) return true;
    return false;
}

bool Error::has_os_code(int code) const {
    // The kind is compared as well, so the default code 0 of other links never matches.
    for (const auto& link : chain_)
        if (link.kind == ErrorKind::Os && link.os_code == code) return true;
    return false;
}

int Error::os_code() const {
    for (auto it = chain_.rbegin(); it != chain_.rend(); ++it)
        if (it->kind == ErrorKind::Os) return it->os_code;
    return 0;
}

std::string short_error_text(const Error& error) {
    // Trimming comes first so that surrounding white space does not use up the 500 characters.
    return truncate_chars(trim_white_space(error.alternate()), 500);
}

}  // namespace wm
