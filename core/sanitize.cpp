/*
 * Rebuilds the domain and app lists of each block from their normalized, distinct entries.
 * `sanitize_state` passes one notes vector down through `sanitize_block` to the list helpers,
 * which append to it and return new lists that replace the old ones. Bad names and lists over
 * their limit are only reported and stay as they are.
 */
#include "core/sanitize.hpp"

#include <optional>
#include <unordered_set>

#include "core/text.hpp"
#include "core/validate.hpp"

namespace wm {

namespace {

constexpr std::string_view kRenameRemedy = " — edits will be refused until it is renamed";
// Follows the number of the limit, so that the note reads "... domains exceeds the N limit — edits
// will be refused ...".
constexpr std::string_view kTrimRemedy = " limit — edits will be refused until it is trimmed";

// Begins every note of a block, as in "block 3 (saved) Work". The name is shortened for display
// because it has not been checked yet.
std::string note_prefix(std::string_view label, const Block& block) {
    std::string prefix = "block " + std::to_string(block.id) + " (";
    prefix += label;
    prefix += ") ";
    prefix += truncate_for_display(block.name);
    return prefix;
}

// The same conditions as the name checks of `validate_block`, with reasons of their own.
std::optional<std::string_view> name_problem(std::string_view name) {
    // Only the first problem is reported: a name of blanks is called empty, whatever its length.
    // The length counts Unicode scalars, not bytes.
    if (trim_white_space(name).empty()) return "name is empty";
    if (contains_control(name)) return "name contains control characters";
    if (count_scalars(name) > kMaxBlockNameChars) return "name is too long";
    return std::nullopt;
}

std::vector<std::string> sanitize_domains(const std::vector<std::string>& stored,
                                          const std::string& prefix,
                                          std::vector<std::string>& notes) {
    std::vector<std::string> kept;
    std::unordered_set<std::string> seen;
    for (const std::string& entry : stored) {
        auto host = normalize_domain(entry);
        if (!host) {
            notes.push_back(prefix + ": dropped domain " + truncate_for_display(entry) + ": " +
                            std::string(message(host.error())));
            continue;
        }
        if (host.value() != entry)
            notes.push_back(prefix + ": domain " + truncate_for_display(entry) + " normalized to " +
                            host.value());
        // Duplicates are judged by the normalized form, so two spellings of one host collapse into
        // the first. An entry can be both rewritten and a duplicate, and then leaves two notes.
        if (!seen.insert(host.value()).second) {
            notes.push_back(prefix + ": removed duplicate domain " + host.value());
            continue;
        }
        kept.push_back(std::move(host).value());
    }
    // Counted after dropping and deduplicating, so repeated entries do not use up the limit; a
    // list exactly at the limit gets no note.
    if (kept.size() > kMaxDomainsPerBlock)
        notes.push_back(prefix + ": " + std::to_string(kept.size()) + " domains exceeds the " +
                        std::to_string(kMaxDomainsPerBlock) + std::string(kTrimRemedy));
    return kept;
}

std::vector<AppMatcher> sanitize_apps(const std::vector<AppMatcher>& stored,
                                      const std::string& prefix, std::vector<std::string>& notes) {
    std::vector<AppMatcher> kept;
    std::unordered_set<std::string> seen;  // kind and text together
    for (const AppMatcher& matcher : stored) {
        const std::string label(display_label(matcher.kind));
        auto checked = check_app_matcher(matcher);
        if (!checked) {
            notes.push_back(prefix + ": dropped " + label + " " +
                            truncate_for_display(matcher.text) + ": " +
                            std::string(message(checked.error())));
            continue;
        }
        // Refers into `checked`, whose value is moved away at the end of the loop body; `clean`
        // must not be read after that.
        const AppMatcher& clean = checked.value();
        if (clean.text != matcher.text)
            notes.push_back(prefix + ": " + label + " " + truncate_for_display(matcher.text) +
                            " normalized to " + clean.text);
        // The kind takes exactly one leading character, so the same text under two kinds gives two
        // keys and both matchers stay.
        if (!seen.insert(static_cast<char>(clean.kind) + clean.text).second) {
            notes.push_back(prefix + ": removed duplicate " + label + " " + clean.text);
            continue;
        }
        kept.push_back(std::move(checked).value());
    }
    if (kept.size() > kMaxAppMatchersPerBlock)
        notes.push_back(prefix + ": " + std::to_string(kept.size()) + " app matchers exceeds the " +
                        std::to_string(kMaxAppMatchersPerBlock) + std::string(kTrimRemedy));
    return kept;
}

}  // namespace

void sanitize_block(std::string_view label, Block& block, std::vector<std::string>& notes) {
    const std::string prefix = note_prefix(label, block);
    if (auto problem = name_problem(block.name))
        notes.push_back(prefix + ": " + std::string(*problem) + std::string(kRenameRemedy));
    block.domains = sanitize_domains(block.domains, prefix, notes);
    block.apps = sanitize_apps(block.apps, prefix, notes);
    // Tested on the new lists, so it also catches a block whose entries were all dropped above.
    if (block.domains.empty() && block.apps.empty())
        notes.push_back(prefix +
                        ": nothing left to block — edits will be refused until a domain or app "
                        "is added");
}

// An active entry holds its own copy of a block, so one block may be reported twice; the label
// tells the notes apart.
std::vector<std::string> sanitize_state(State& state) {
    std::vector<std::string> notes;
    for (Block& block : state.blocks)
        sanitize_block(kSavedBlockLabel, block, notes);
    for (ActiveBlock& active : state.active)
        sanitize_block(kActiveBlockLabel, active.block, notes);
    return notes;
}

}  // namespace wm
