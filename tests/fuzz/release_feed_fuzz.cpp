// Arbitrary bytes as the body of the release feed: what the reader makes of them, recorded as a
// check records it, kept in the preference file's form and shown in the page's release view.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "core/model.hpp"
#include "core/text.hpp"
#include "gui/commands/app_env.hpp"
#include "gui/commands/update_info.hpp"
#include "gui/commands/update_store.hpp"
#include "gui/services/update_check.hpp"
#include "gui/services/update_fetch.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

using namespace wm;
using namespace wm::gui;
using wm::fuzz::require;
using wm::fuzz::require_json;

constexpr uint64_t kNow = 1'800'000'000;

void check_release(const FeedRelease& release) {
    const auto parsed = semver::parse(release.version);
    require(parsed && semver::canonical_text(*parsed) == release.version);
    if (release.published) {
        require(!release.published->empty() && release.published->size() <= 64);
        require(trim_white_space(*release.published) == *release.published);
    }
    if (release.notes_url) require(notes_url_allowed(*release.notes_url));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The fetch stops reading past the limit; a longer body never reaches the reader.
    if (size > kFeedMaxBytes) return 0;
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const FetchResult result = read_release_feed(body);
    if (const auto* release = std::get_if<FeedRelease>(&result))
        check_release(*release);
    else
        require(!std::get<FetchError>(result).message().empty());

    // A manual check that fetched these bytes; without a preference path nothing is written.
    StoreFields fields;
    fields.current = std::string(kVersion);
    Store store(std::move(fields));
    const auto fetch = [&](const std::string&, const std::string&) { return result; };
    require(perform_update_check(store, true, fetch, kNow, std::chrono::steady_clock::now()) ==
            CheckOutcome::Completed);

    const Store::Locked s = store.lock();
    require(s->prefs.latest.has_value() == std::holds_alternative<FeedRelease>(result));
    if (s->prefs.check_error)
        require(truncate_chars(*s->prefs.check_error, 301) == *s->prefs.check_error);
    require(read_prefs(prefs_file_text(s->prefs)) == s->prefs);
    require_json(update_info_json(build_update_info(*s, kNow + 90)));
    return 0;
}
