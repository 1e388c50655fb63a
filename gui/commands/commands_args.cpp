/*
 * Turns the page's argument text into typed values for one command. The constructor parses the
 * text once into root_; a typed getter then looks up its key and passes the value to decode, which
 * runs a JSON reader under page_argument_options. Absent required keys and decoding failures both
 * leave as Refused, with the key and the command named in the message.
 */
#include "gui/commands/commands_args.hpp"

#include "core/json_decode.hpp"
#include "gui/commands/reply_decode.hpp"

namespace wm::gui {

CommandArgs::CommandArgs(std::string_view command, std::string_view args_json) : command_(command) {
    try {
        root_ = json::parse(args_json);
    } catch (const json::SyntaxError&) {
        // Nothing usable arrived: every required argument is then missing.
    }
}

const json::Value* CommandArgs::find(std::string_view key) const {
    // Valid JSON that is not an object, such as `[1]`, has no keys to offer, so it ends in the
    // same missing-key message as text that does not parse.
    if (!root_.is_object()) return nullptr;
    const json::Value* found = nullptr;
    // No early exit: a later duplicate overwrites an earlier one, so `{"id":1,"id":2}` yields 2.
    for (const json::Member& m : root_.members)
        if (m.key == key) found = &m.value;
    return found;
}

const json::Value& CommandArgs::required(std::string_view key) const {
    const json::Value* v = find(key);
    // Only an absent key is missing. An explicit null is found here and left to the decoder of the
    // wanted type.
    if (!v) {
        throw Refused{"invalid args `" + std::string(key) + "` for command `" + command_ +
                      "`: command " + command_ + " missing required key " + std::string(key)};
    }
    return *v;
}

template <class Read>
auto CommandArgs::decode(std::string_view key, const json::Value& v, Read&& read) const {
    // Only DecodeError is translated; any other exception passes through to the caller unchanged.
    try {
        return read(v);
    } catch (const json::DecodeError& e) {
        throw Refused{"invalid args `" + std::string(key) + "` for command `" + command_ +
                      "`: " + e.message};
    }
}

uint64_t CommandArgs::u64(std::string_view key) const {
    return decode(key, required(key),
                  [](const json::Value& v) { return json::expect_u64(v, page_argument_options); });
}

uint32_t CommandArgs::u32(std::string_view key) const {
    return decode(key, required(key),
                  [](const json::Value& v) { return json::expect_u32(v, page_argument_options); });
}

bool CommandArgs::boolean(std::string_view key) const {
    return decode(key, required(key),
                  [](const json::Value& v) { return json::expect_bool(v, page_argument_options); });
}

std::string CommandArgs::string(std::string_view key) const {
    return decode(key, required(key), [](const json::Value& v) {
        return json::expect_string(v, page_argument_options);
    });
}

std::optional<std::string> CommandArgs::opt_string(std::string_view key) const {
    // Uses find instead of required, so an absent key returns before decode runs. A present value
    // that the reader does not accept is still refused.
    const json::Value* v = find(key);
    if (!v) return std::nullopt;
    return decode(key, *v, [](const json::Value& x) {
        return json::expect_opt_string(x, page_argument_options);
    });
}

Block CommandArgs::block(std::string_view key) const {
    return decode(key, required(key),
                  [](const json::Value& v) { return deserialize_block(v, page_argument_options); });
}

Schedule CommandArgs::schedule(std::string_view key) const {
    return decode(key, required(key), [](const json::Value& v) {
        return deserialize_schedule(v, page_argument_options);
    });
}

Settings CommandArgs::settings(std::string_view key) const {
    return decode(key, required(key), [](const json::Value& v) {
        return deserialize_settings(v, page_argument_options);
    });
}

}  // namespace wm::gui
