// The Firefox-family policies.json: the merge, its plan for the pass, and the removal of the
// daemon's policy for every family.

#include <unistd.h>

#include <cerrno>

#include "core/text.hpp"
#include "daemon/base/atomic_file.hpp"
#include "daemon/base/log.hpp"
#include "daemon/browser_policy/browser_policy.hpp"
#include "daemon/browser_policy/policy_files.hpp"
#include "daemon/browser_policy/policy_json.hpp"

namespace wm {

namespace {

constexpr std::string_view doh_policy = "DNSOverHTTPS";
// An object under this top-level key marks a policies.json as the daemon's; without it removal
// leaves the file untouched.
constexpr std::string_view bookkeeping_key = "wrenmoore";
constexpr std::string_view policies_key = "policies";

// Locked keeps the user from turning DNS over HTTPS back on in the browser's settings.
json::Value doh_off_policy() {
    json::Value v = json_object();
    set_member(v, "Enabled", json_bool(false));
    set_member(v, "Locked", json_bool(true));
    return v;
}

bool is_object_member(const json::Value& object, std::string_view key) {
    const json::Value* m = find_member(object, key);
    return m && m->is_object();
}

std::optional<json::Value> parse_json(std::string_view bytes) {
    try {
        return json::parse(bytes);
    } catch (const json::SyntaxError&) {
        return std::nullopt;
    }
}

// Looks with lstat for a recovery copy still on disk, so that the report can name where the
// original content survives.
PolicyRemovalOutcome removal_failed(const KnownBrowser& browser, const Error& error) {
    PolicyRemovalOutcome out;
    out.kind = PolicyRemovalOutcome::Kind::Failed;
    out.reason = short_error_text(error);
    if (browser.recovery_path) {
        struct stat st {};
        if (policy_fs::lstat_errno(*browser.recovery_path, st) == 0)
            out.surviving_orig = *browser.recovery_path;
    }
    return out;
}

PolicyRemovalOutcome outcome(PolicyRemovalOutcome::Kind kind) {
    PolicyRemovalOutcome out;
    out.kind = kind;
    return out;
}

// The Chromium-type policy file is the daemon's alone, so it is unlinked without being read; a
// missing file counts as Absent, not as a failure.
PolicyRemovalOutcome remove_chromium_policy(const KnownBrowser& browser) {
    if (::unlink(browser.policy_path.c_str()) == 0)
        return outcome(PolicyRemovalOutcome::Kind::Removed);
    const int err = errno;
    if (err == ENOENT) return outcome(PolicyRemovalOutcome::Kind::Absent);
    PolicyRemovalOutcome out;
    out.kind = PolicyRemovalOutcome::Kind::Failed;
    out.reason = short_error_text(Error::os(err, "removing " + browser.policy_path));
    return out;
}

// Once the file is known to carry the daemon's mark, tries three ways out in turn: delete a file
// the daemon created and that holds nothing else, put back the original bytes if the merge result
// is untouched, or rewrite the file without the daemon's members. The recovery copy goes only
// after the policy file has been dealt with, so a failed step leaves it in place.
PolicyRemovalOutcome remove_firefox_policy(const KnownBrowser& browser) {
    using Kind = PolicyRemovalOutcome::Kind;
    const std::string& path = browser.policy_path;

    struct stat st {};
    if (const int err = policy_fs::lstat_errno(path, st)) {
        if (err == ENOENT) return outcome(Kind::Absent);
        return removal_failed(browser, Error::os(err, "stat " + path));
    }
    // lstat does not follow links, so a symbolic link here also ends as NotOurs.
    if (!S_ISREG(st.st_mode)) return outcome(Kind::NotOurs);

    std::string current;
    try {
        current = policy_fs::read_regular(path, false);
    } catch (Error& e) {
        return removal_failed(browser, e.context("reading " + path));
    }
    std::optional<json::Value> parsed = parse_json(current);
    if (!parsed || !parsed->is_object() || !is_object_member(*parsed, bookkeeping_key))
        return outcome(Kind::NotOurs);

    json::Value top = std::move(*parsed);
    const json::Value bookkeeping = *take_member(top, bookkeeping_key);
    const json::Value* created_v = find_member(bookkeeping, "created");
    // A missing or non-boolean "created" counts as false, so such a file is restored or rewritten
    // but never deleted.
    const bool created = created_v && created_v->type == json::Type::Bool && created_v->boolean;
    const json::Value* hash_v = find_member(bookkeeping, "seeded_sha256");
    const std::optional<std::string> hash =
        hash_v && hash_v->is_string() ? std::optional(hash_v->text) : std::nullopt;

    std::optional<json::Value> policies_v = take_member(top, policies_key);
    json::Value policies =
        policies_v && policies_v->is_object() ? std::move(*policies_v) : json_object();
    // Must come off before the hash below is computed, because the seed hash was taken without
    // this policy.
    take_member(policies, doh_policy);
    // `top` now holds the administrator's other top-level members.

    if (created && top.members.empty() &&
        (policies.members.empty() ||
         (hash && *hash == sha256_hex(canonical_json_bytes(policies))))) {
        // At this point there is no other top-level member, and the policies are either empty or
        // hash to the recorded seed. One policy added by the administrator changes the hash and
        // leads to the rewrite instead.
        if (::unlink(path.c_str()) != 0)
            return removal_failed(browser, Error::last_os("removing " + path));
        remove_stale_recovery_copy(browser);
        return outcome(Kind::Removed);
    }

    if (browser.recovery_path) {
        std::optional<std::string> original_bytes;
        try {
            original_bytes = policy_fs::read_regular(*browser.recovery_path, false);
        } catch (const Error&) {
            // An unusable recovery copy never blocks a removal.
        }
        std::optional<json::Value> original =
            original_bytes ? parse_json(*original_bytes) : std::nullopt;
        // Merging the recovery copy afresh and getting the current bytes shows that the file is
        // still exactly what the merge produced; one changed byte, even whitespace, leads to the
        // rewrite. The raw bytes are written back, which keeps the administrator's own formatting
        // and key order.
        if (original && remerged_policy_bytes(*original) == current) {
            try {
                write_file_atomic(path, *original_bytes, 0644);
            } catch (Error& e) {
                return removal_failed(browser,
                                      e.context("restoring " + path + " from its recovery copy"));
            }
            remove_stale_recovery_copy(browser);
            return outcome(Kind::Restored);
        }
        // The recovery copy is about to go: what the merge displaced from the administrator's
        // file (their own DNSOverHTTPS value, a non-object "wrenmoore" member) exists nowhere
        // else, so it goes back into the rewritten file.
        if (original && original->is_object() && !created) {
            const json::Value* orig_policies = find_member(*original, policies_key);
            if (orig_policies && orig_policies->is_object()) {
                if (const json::Value* doh = find_member(*orig_policies, doh_policy))
                    set_member(policies, doh_policy, *doh);
            }
            const json::Value* orig_mark = find_member(*original, bookkeeping_key);
            // An object under this key is not put back, because it would mark the rewritten file
            // as the daemon's again.
            if (orig_mark && !orig_mark->is_object()) set_member(top, bookkeeping_key, *orig_mark);
        }
    }

    set_member(top, policies_key, std::move(policies));
    try {
        // Written before the recovery copy is removed: if this throws, the original is still on
        // disk and the Failed outcome can point to it.
        write_file_atomic(path, canonical_json_bytes(top), 0644);
    } catch (Error& e) {
        return removal_failed(browser, e.context("rewriting " + path));
    }
    remove_stale_recovery_copy(browser);
    return outcome(Kind::Rewritten);
}

}  // namespace

// Copies the existing tree or starts empty, lifts out the two members it manages and sets them
// again at the end, so other top-level members pass through. A "policies" member that is not an
// object is replaced by an empty one, so a caller that must not lose it checks first, as
// plan_firefox_policy does.
json::Value merge_firefox_policy(const json::Value* existing, const PolicySeed* seed) {
    json::Value merged = existing && existing->is_object() ? *existing : json_object();

    std::optional<json::Value> old = take_member(merged, bookkeeping_key);
    if (old && !old->is_object()) old.reset();

    std::optional<json::Value> policies_v = take_member(merged, policies_key);
    json::Value policies =
        policies_v && policies_v->is_object() ? std::move(*policies_v) : json_object();

    json::Value bookkeeping = json_object();
    bool created = false;
    // Three origins: a marked file keeps its "created" flag and seed record, an unmarked file is
    // recorded as not created, and with no file the daemon is the creator. Without the
    // carried-over record a second pass would lose the seed hash, and removal could no longer
    // recognise an unchanged seeded file.
    if (old) {
        const json::Value* c = find_member(*old, "created");
        created = c && c->type == json::Type::Bool && c->boolean;
        for (std::string_view key : {"seeded_from", "seeded_sha256"})
            if (const json::Value* v = find_member(*old, key)) set_member(bookkeeping, key, *v);
    } else if (existing) {
        created = false;
    } else {
        created = true;
        if (seed) {
            policies = seed->policies;
            json::Value hashed = seed->policies;
            // Hashed without the policy the daemon overrides. For a seed of {"DisableTelemetry":
            // true, "DNSOverHTTPS": {"Enabled": true}} the hash covers {"DisableTelemetry": true},
            // which is what removal has left after taking DNSOverHTTPS out, so the two match.
            take_member(hashed, doh_policy);
            set_member(bookkeeping, "seeded_from", json_string(seed->path));
            set_member(bookkeeping, "seeded_sha256",
                       json_string(sha256_hex(canonical_json_bytes(hashed))));
        }
    }

    set_member(policies, doh_policy, doh_off_policy());
    set_member(bookkeeping, "created", json_bool(created));
    json::Value managed = json_array();
    managed.items.push_back(json_string(doh_policy));
    set_member(bookkeeping, "managed", std::move(managed));
    set_member(bookkeeping, "note", json_string(firefox_policy_note));

    set_member(merged, policies_key, std::move(policies));
    set_member(merged, bookkeeping_key, std::move(bookkeeping));
    return merged;
}

std::string remerged_policy_bytes(const json::Value& value) {
    return canonical_json_bytes(merge_firefox_policy(&value, nullptr));
}

// Works out the bytes to write without touching the disk. An existing file that does not parse or
// has the wrong shape ends in plan.failed before any merge, which would discard the
// administrator's content; an unusable seed is merely skipped.
FirefoxPlan plan_firefox_policy(const std::optional<std::string>& existing,
                                const std::optional<std::pair<std::string, std::string>>& seed) {
    FirefoxPlan plan;
    auto not_json = [&](std::string reason) {
        plan.failed = BrowserPolicyState{BrowserPolicyState::Kind::Failed, PolicyFailKind::NotJson,
                                         std::move(reason)};
        return plan;
    };

    json::Value value;
    if (existing) {
        json::Value parsed;
        try {
            parsed = json::parse(*existing);
        } catch (const json::SyntaxError& e) {
            return not_json("not valid JSON: " + e.message +
                            json::position_suffix(*existing, e.offset));
        }
        if (!parsed.is_object()) return not_json("top level is not a JSON object");
        const json::Value* policies = find_member(parsed, policies_key);
        if (policies && !policies->is_object())
            return not_json("\"policies\" is not a JSON object");
        plan.foreign = !is_object_member(parsed, bookkeeping_key);
        value = merge_firefox_policy(&parsed, nullptr);
    } else {
        // In the seed pair, first is the path and second the content. A JSON object without
        // "policies" still counts as a seed, with an empty policy set.
        std::optional<PolicySeed> usable;
        if (seed) {
            std::optional<json::Value> parsed = parse_json(seed->second);
            if (parsed && parsed->is_object()) {
                const json::Value* policies = find_member(*parsed, policies_key);
                if (!policies)
                    usable = PolicySeed{seed->first, json_object()};
                else if (policies->is_object())
                    usable = PolicySeed{seed->first, *policies};
            }
        }
        value = merge_firefox_policy(nullptr, usable ? &*usable : nullptr);
    }

    plan.desired = canonical_json_bytes(value);
    // The merge sets the mark in every case, so the inner lookup cannot be null. merged stays
    // false for a file the daemon created, also on later passes, as the flag is carried over.
    const json::Value* created = find_member(*find_member(value, bookkeeping_key), "created");
    plan.merged = !(created && created->boolean);
    return plan;
}

// A failure here is only logged and never changes the caller's outcome; a copy that is already
// gone passes silently.
void remove_stale_recovery_copy(const KnownBrowser& browser) {
    if (!browser.recovery_path) return;
    const std::string& path = *browser.recovery_path;
    if (::unlink(path.c_str()) == 0) {
        WM_DEBUG(browser_policy_target, "removed stale policy recovery copy",
                 log::field("path", path));
        return;
    }
    if (errno == ENOENT) return;
    const Error e = Error::last_os();
    WM_WARN(browser_policy_target, "could not remove policy recovery copy",
            log::field("path", path), log::field("e", e));
}

// Entry point of removal for all families, not just Firefox. An unsupported browser reports Absent
// without a look at the disk.
PolicyRemovalOutcome restore_firefox_policy(const KnownBrowser& browser) {
    try {
        switch (browser.family()) {
            case BrowserFamily::Unsupported:
                return outcome(PolicyRemovalOutcome::Kind::Absent);
            case BrowserFamily::Chromium:
                return remove_chromium_policy(browser);
            case BrowserFamily::Firefox:
                return remove_firefox_policy(browser);
        }
    } catch (const std::exception& e) {
        // Out of memory and the like: still an outcome, never an escape.
        return removal_failed(browser, Error(e.what()));
    }
    return outcome(PolicyRemovalOutcome::Kind::Absent);
}

std::string_view PolicyRemovalOutcome::name() const {
    switch (kind) {
        case Kind::Absent:
            return "Absent";
        case Kind::Removed:
            return "Removed";
        case Kind::Restored:
            return "Restored";
        case Kind::Rewritten:
            return "Rewritten";
        case Kind::NotOurs:
            return "NotOurs";
        case Kind::Failed:
            return "Failed";
    }
    return "Absent";
}

std::string PolicyRemovalOutcome::to_string() const {
    std::string out(name());
    // Only Failed carries details, in the form Failed { reason: ..., surviving_orig: None }; the
    // other kinds print as the bare name.
    if (kind != Kind::Failed) return out;
    out += " { reason: " + log::quote(reason) + ", surviving_orig: ";
    out += surviving_orig ? "Some(" + log::quote(*surviving_orig) + ")" : std::string("None");
    out += " }";
    return out;
}

}  // namespace wm
