#pragma once
// The one error type of the daemon and the desktop application: a chain of messages, outermost
// first, each link optionally carrying an operating-system error code or a kind tag that callers
// look for in the chain (a missing file, an authentic but unreadable state file, ...).

#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wm {

enum class ErrorKind {
    Other,
    Os,                // an operating-system error; `os_code` holds errno
    UnparseableState,  // an authentic state file whose body this build cannot read
    InvalidData,       // framing: a body that is too large or cannot be read as a message
    UnexpectedEof,     // framing: the stream ended early
};

struct ErrorLink {
    std::string message;
    ErrorKind kind = ErrorKind::Other;
    int os_code = 0;
};

class Error : public std::exception {
  public:
    explicit Error(std::string message, ErrorKind kind = ErrorKind::Other, int os_code = 0);

    // The operating system's text for `code` (strerror), tagged with the code.
    static Error os(int code);
    // `context` over the operating system's error `code`.
    static Error os(int code, std::string context);
    // The current errno, optionally under a context.
    static Error last_os();
    static Error last_os(std::string context);

    // Puts `message` in front of the chain, as the new outermost message.
    Error& context(std::string message, ErrorKind kind = ErrorKind::Other) &;
    Error&& context(std::string message, ErrorKind kind = ErrorKind::Other) &&;

    const std::string& message() const { return chain_.front().message; }
    const std::vector<ErrorLink>& chain() const { return chain_; }

    // "outer\n\nCaused by:\n    cause" (numbered when there are several causes).
    std::string full() const;
    // All messages on one line, joined by ": ".
    std::string alternate() const;

    bool has_kind(ErrorKind kind) const;
    bool has_os_code(int code) const;
    // The innermost operating-system code of the chain, or 0.
    int os_code() const;

    const char* what() const noexcept override { return chain_.front().message.c_str(); }

  private:
    std::vector<ErrorLink> chain_;
};

// Runs `body`; an `Error` thrown from it gets `message` as its new outermost context.
template <class F>
auto with_context(std::string_view message, F&& body) -> decltype(body()) {
    try {
        return std::forward<F>(body)();
    } catch (Error& e) {
        e.context(std::string(message));
        throw;
    }
}

// The chain on one line, trimmed of white space and cut to 500 characters plus "…": the form
// the health record stores.
std::string short_error_text(const Error& error);

}  // namespace wm
