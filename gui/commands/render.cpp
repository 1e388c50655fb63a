#include "gui/commands/render.hpp"

#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/json_fields.hpp"
#include "core/model_json.hpp"
#include "core/protocol_fields.hpp"
#include "core/text.hpp"

namespace wm::gui {

namespace {

// The texts whose rendering is not the JSON text in capitals: an enumerator or variant shown by
// what it means, and a field whose JSON key says more than its member needs to.
constexpr std::pair<std::string_view, std::string_view> kShownNames[] = {
    {"none", "Disabled"},    // AllowancePolicy
    {"normal", "Unlocked"},  // LockMode
};
constexpr std::pair<std::string_view, std::string_view> kShownKeys[] = {
    {"fail_kind", "kind"},  // BrowserPolicyState
};

// "per_day" is "PerDay".
std::string capitalised(std::string_view text) {
    std::string out;
    bool word_start = true;
    for (const char c : text) {
        if (c == '_') {
            word_start = true;
            continue;
        }
        out += word_start && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        word_start = false;
    }
    return out;
}

std::string shown_name(std::string_view text) {
    for (const auto& [json, shown] : kShownNames)
        if (json == text) return std::string(shown);
    return capitalised(text);
}

std::string_view shown_key(std::string_view key) {
    for (const auto& [json, shown] : kShownKeys)
        if (json == key) return shown;
    return key;
}

// Renders what the field tables describe as one line. A record is "Name { field: value, ... }",
// a variant without fields its name alone, a list "[a, b]", an optional "Some(x)" or "None".
class Line final : public json::Describer {
  public:
    std::string take() { return std::move(out_); }

    void number(uint64_t n) override { out_ += std::to_string(n); }
    void number(int64_t n) override { out_ += std::to_string(n); }
    void boolean(bool b) override { out_ += b ? "true" : "false"; }
    void text(std::string_view s) override { out_ += debug_quoted(s); }
    void none() override { out_ += "None"; }
    void begin_some() override { out_ += "Some("; }
    void end_some() override { out_ += ')'; }

    void begin_list() override {
        out_ += '[';
        parts_.push_back(0);
    }
    void item() override { separate(); }
    void end_list() override {
        parts_.pop_back();
        out_ += ']';
    }

    void enumerator(std::string_view text) override { out_ += shown_name(text); }

    // "struct Block" is "Block".
    void begin_record(std::string_view record) override {
        constexpr std::string_view prefix = "struct ";
        if (record.starts_with(prefix)) record.remove_prefix(prefix.size());
        open(record);
    }
    void begin_variant(std::string_view text) override { open(shown_name(text)); }

    void key(std::string_view key) override {
        separate();
        out_ += shown_key(key);
        out_ += ": ";
    }

    void end_record() override {
        parts_.pop_back();
        out_ += " }";
    }

  private:
    void open(std::string_view name) {
        out_ += name;
        out_ += " { ";
        parts_.push_back(0);
    }

    void separate() {
        if (parts_.back()++ > 0) out_ += ", ";
    }

    std::string out_;
    std::vector<size_t> parts_;  // fields or elements written so far, per open record or list
};

template <class R>
std::string render(const json::Record<R>& record, const R& value) {
    Line line;
    record.describe(line, value);
    return line.take();
}

}  // namespace

std::string diagnostic_text(const Response& reply) {
    Line line;
    const std::string_view result = response_result_names[reply.index()];
    // A reply is the variant named by its "result", with the fields of its table.
    std::visit(
        [&](const auto& r) {
            using V = std::decay_t<decltype(r)>;
            json::describe_variant<V>(line, result, r, response::fields_of<V>);
        },
        reply);
    return line.take();
}

std::string diagnostic_text(const Block& block) {
    return render(block_record, block);
}

std::string diagnostic_text(const ActiveBlock& active) {
    return render(active_block_record, active);
}

std::string diagnostic_text(const Health& health) {
    return render(health_record, health);
}

std::string unexpected_response_text(const Response& reply) {
    return "unexpected response: " + diagnostic_text(reply);
}

}  // namespace wm::gui
