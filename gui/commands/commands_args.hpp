#pragma once
// The page's argument object and the typed extraction of each argument. A missing required key
// or a value that does not decode throws Refused with the text the page shows:
//   invalid args `{key}` for command `{command}`: command {command} missing required key {key}
//   invalid args `{key}` for command `{command}`: {the decoder's message}

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/model.hpp"

namespace wm::gui {

// A command refused before anything was sent: its arguments, or a block that breaks the shared
// rules. The message is the page's.
struct Refused {
    std::string message;
};

class CommandArgs {
  public:
    CommandArgs(std::string_view command, std::string_view args_json);

    std::string_view command() const { return command_; }
    // The value under `key`, or null when the key is absent (the last one when repeated).
    const json::Value* find(std::string_view key) const;

    uint64_t u64(std::string_view key) const;
    uint32_t u32(std::string_view key) const;
    bool boolean(std::string_view key) const;
    std::string string(std::string_view key) const;
    // Absent and null both give none.
    std::optional<std::string> opt_string(std::string_view key) const;
    Block block(std::string_view key) const;
    Schedule schedule(std::string_view key) const;
    Settings settings(std::string_view key) const;

  private:
    const json::Value& required(std::string_view key) const;
    template <class Read>
    auto decode(std::string_view key, const json::Value& v, Read&& read) const;

    std::string command_;
    json::Value root_;
};

}  // namespace wm::gui
