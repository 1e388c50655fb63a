/*
 * Renders the reader's JSON tree into one fixed byte form, hashes bytes with SHA-256, and offers
 * helpers to look up, take out and set object members. canonical_json_bytes sorts and deduplicates
 * through canonicalize_json and then renders that copy, so the order in which set_member appends
 * does not matter to the result. Lookup, removal and canonicalising all let the last of several
 * equal keys win; they must agree, or a merge could keep another value than the one that was
 * checked.
 */
#include "daemon/browser_policy/policy_json.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <stdexcept>
#include <utility>

#include "core/json_writer.hpp"

namespace wm {

namespace {

void append_number(std::string& out, const json::Value& v) {
    switch (v.type) {
        case json::Type::Unsigned:
            out += std::to_string(v.u);
            return;
        case json::Type::Negative:
            out += std::to_string(v.i);
            return;
        default:
            break;
    }
    // Shortest text that reads back to the same double; a float stays recognisably a float,
    // so 1.0 and 1 never render alike.
    char buf[64];
    // 1.0 comes out of to_chars as "1" and gets ".0" added, while 0.5 and 1e+30 already hold a
    // point or an exponent and stay as they are.
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.f);
    std::string text = ec == std::errc() ? std::string(buf, end) : std::string("0");
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    out += text;
}

void newline(std::string& out, size_t depth) {
    out += '\n';
    out.append(depth * 2, ' ');
}

void render(std::string& out, const json::Value& v, size_t depth) {
    switch (v.type) {
        case json::Type::Null:
            out += "null";
            return;
        case json::Type::Bool:
            out += v.boolean ? "true" : "false";
            return;
        case json::Type::Unsigned:
        case json::Type::Negative:
        case json::Type::Float:
            append_number(out, v);
            return;
        case json::Type::String:
            json::append_string_literal(out, v.text);
            return;
        case json::Type::Array:
            // Empty arrays and objects stay on one line; others put each element on its own line,
            // one level deeper than the closing bracket.
            if (v.items.empty()) {
                out += "[]";
                return;
            }
            out += '[';
            for (size_t i = 0; i < v.items.size(); ++i) {
                if (i) out += ',';
                newline(out, depth + 1);
                render(out, v.items[i], depth + 1);
            }
            newline(out, depth);
            out += ']';
            return;
        case json::Type::Object:
            if (v.members.empty()) {
                out += "{}";
                return;
            }
            out += '{';
            for (size_t i = 0; i < v.members.size(); ++i) {
                if (i) out += ',';
                newline(out, depth + 1);
                json::append_string_literal(out, v.members[i].key);
                out += ": ";
                render(out, v.members[i].value, depth + 1);
            }
            newline(out, depth);
            out += '}';
            return;
    }
}

}  // namespace

json::Value canonicalize_json(const json::Value& value) {
    json::Value out = value;
    out.begin = out.end = 0;
    if (value.type == json::Type::Array) {
        for (auto& item : out.items)
            item = canonicalize_json(item);
    } else if (value.type == json::Type::Object) {
        // std::string compares as unsigned bytes; later duplicates overwrite earlier ones.
        std::map<std::string, const json::Value*> sorted;
        // The map points into value, not into out, so clearing out.members below leaves the
        // pointers good. {"b": 1, "a": 2, "b": 3} becomes {"a": 2, "b": 3}.
        for (const auto& m : value.members)
            sorted[m.key] = &m.value;
        out.members.clear();
        out.members.reserve(sorted.size());
        for (const auto& [key, member_value] : sorted) {
            json::Member m;
            m.key = key;
            m.value = canonicalize_json(*member_value);
            out.members.push_back(std::move(m));
        }
    }
    return out;
}

std::string canonical_json_bytes(const json::Value& value) {
    std::string out;
    render(out, canonicalize_json(value), 0);
    out += '\n';
    return out;
}

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The buffer has room for the largest digest OpenSSL knows; length comes back as 32 for
    // SHA-256, hence 64 characters.
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 failed");
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: the byte 0xa7 gives "a7".
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0xf];
    }
    return out;
}

const json::Value* find_member(const json::Value& object, std::string_view key) {
    if (object.type != json::Type::Object) return nullptr;
    // Searched from the back so that the last duplicate wins. The pointer leads into object and
    // may go stale once members are added or removed.
    for (auto it = object.members.rbegin(); it != object.members.rend(); ++it)
        if (it->key == key) return &it->value;
    return nullptr;
}

json::Value* find_member(json::Value& object, std::string_view key) {
    // Shares the const search; casting const away is allowed because object itself came in as
    // non-const.
    return const_cast<json::Value*>(find_member(std::as_const(object), key));
}

std::optional<json::Value> take_member(json::Value& object, std::string_view key) {
    std::optional<json::Value> taken;
    if (object.type != json::Type::Object) return taken;
    auto& members = object.members;
    // Runs through all members without stopping, so a later duplicate overwrites an earlier one;
    // the moved-from entries are erased right after.
    for (auto& m : members)
        if (m.key == key) taken = std::move(m.value);
    std::erase_if(members, [&](const json::Member& m) { return m.key == key; });
    return taken;
}

void set_member(json::Value& object, std::string_view key, json::Value value) {
    // key must not view a key stored in object, since it is read again after take_member has
    // erased that member. value is a separate object by then, so it may have been copied from the
    // same tree.
    take_member(object, key);
    json::Member m;
    m.key = std::string(key);
    m.value = std::move(value);
    object.members.push_back(std::move(m));
}

json::Value json_object() {
    json::Value v;
    v.type = json::Type::Object;
    return v;
}

json::Value json_array() {
    json::Value v;
    v.type = json::Type::Array;
    return v;
}

json::Value json_bool(bool b) {
    json::Value v;
    v.type = json::Type::Bool;
    v.boolean = b;
    return v;
}

json::Value json_string(std::string_view text) {
    json::Value v;
    v.type = json::Type::String;
    v.text = std::string(text);
    return v;
}

}  // namespace wm
