/*
 * Asks the desktop buses questions by running busctl and reading its printed reply. The output is
 * split into words that remember whether they were quoted, and the readers match these words
 * against the expected type letters and property names. The parsing functions work on plain text
 * and words, so they need no bus; the probes at the end join them to the child process. An empty
 * optional means unknown and is kept distinct from false.
 */
#include "gui/services/bus_probes.hpp"

#include <cstdint>

#include "core/text.hpp"
#include "gui/services/timed_child.hpp"

namespace wm::gui {

std::string tray_indicator_id() {
    std::string id(kTrayAppLabel);
    id += ' ';
    id += kTrayId;
    return id;
}

// The id "wrenmoore-gui wrenmoore-tray" becomes "wrenmoore_gui_wrenmoore_tray".
std::string tray_item_name() {
    std::string name = tray_indicator_id();
    for (char& c : name) {
        bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum) c = '_';
    }
    return name;
}

// Splits at white space outside quotes: s "a b" gives the bare word s and the quoted word a b. An
// empty pair of quotes still yields a word, so counts of list entries stay right.
std::vector<BusWord> split_busctl_output(std::string_view text) {
    std::vector<BusWord> words;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t at = pos;
        char32_t c = next_scalar(text, pos);
        if (is_white_space(c)) continue;
        BusWord word;
        if (c == U'"') {
            word.quoted = true;
            while (pos < text.size()) {
                char32_t d = next_scalar(text, pos);
                if (d == U'"') break;
                // The character after a backslash is taken as it stands, so an escaped quote does
                // not end the word. Text that ends inside the quotes ends the word too.
                if (d == U'\\') {
                    if (pos >= text.size()) break;
                    d = next_scalar(text, pos);
                }
                append_utf8(word.text, d);
            }
        } else {
            size_t end = pos;
            while (end < text.size()) {
                size_t next = end;
                // The look-ahead moves its own copy of the position, so the white space found is
                // not made part of the word.
                if (is_white_space(next_scalar(text, next))) break;
                end = next;
            }
            word.text.assign(text.substr(at, end - at));
            pos = end;
        }
        words.push_back(std::move(word));
    }
    return words;
}

namespace {

bool is_bare(const std::vector<BusWord>& w, size_t i, std::string_view text) {
    return i < w.size() && !w[i].quoted && w[i].text == text;
}

// A quoted "true" is a string value, not a boolean, and gives no answer.
std::optional<bool> bare_bool(const BusWord& w) {
    if (w.quoted) return std::nullopt;
    if (w.text == "true") return true;
    if (w.text == "false") return false;
    return std::nullopt;
}

// An unsigned decimal count: an optional "+", then digits only, within 64 bits.
std::optional<uint64_t> read_count(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, so n never wraps. With n at 1844674407370955161, a next digit
        // 5 gives exactly the 64-bit maximum and passes, while 6 is refused.
        if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
        n = n * 10 + digit;
    }
    return n;
}

// The slash before the name is required, so an entry whose last component merely ends in the same
// letters does not match. The size test keeps the index of that slash in range.
bool names_tray_item(const BusWord& w, std::string_view item_name) {
    if (!w.quoted || w.text.size() <= item_name.size()) return false;
    std::string_view t = w.text;
    return t.ends_with(item_name) && t[t.size() - item_name.size() - 1] == '/';
}

}  // namespace

std::optional<bool> read_boolean_reply(const std::vector<BusWord>& words) {
    if (words.size() == 2 && !words[0].quoted && !words[1].quoted && words[0].text == "b")
        return bare_bool(words[1]);
    if (words.size() == 3 && !words[0].quoted && !words[1].quoted && !words[2].quoted &&
        words[0].text == "v" && words[1].text == "b")
        return bare_bool(words[2]);
    return std::nullopt;
}

// Looks for each property on its own, so their order in the reply does not matter and a malformed
// item list leaves the host answer intact.
StatusNotifierProbe read_status_notifier_reply(const std::vector<BusWord>& w,
                                               std::string_view item_name) {
    StatusNotifierProbe probe;
    const size_t n = w.size();
    if (n < 2) return probe;

    for (size_t i = 0; i + 1 < n; ++i) {
        // The name must be quoted and followed by its bare type letter; a string value that
        // happens to equal the name is passed over.
        if (w[i].quoted && w[i].text == "IsStatusNotifierHostRegistered" &&
            is_bare(w, i + 1, "b")) {
            // A missing or odd value reads as false, since the host answer has no unknown state.
            probe.host_registered = i + 2 < n && bare_bool(w[i + 2]) == true;
            break;
        }
    }

    for (size_t j = 0; j + 1 < n; ++j) {
        if (!(w[j].quoted && w[j].text == "RegisteredStatusNotifierItems" &&
              is_bare(w, j + 1, "as")))
            continue;
        if (j + 2 >= n || w[j + 2].quoted) break;
        // The bare word after "as" is the number of entries. If j is 2 and there are 7 words, 2
        // remain after the count, so a count of 3 leaves the item unknown instead of reading past
        // the end.
        std::optional<uint64_t> count = read_count(w[j + 2].text);
        // The count is checked against what follows before any entry is read.
        if (!count || *count > n - (j + 3)) break;
        bool found = false;
        for (size_t k = 0; k < *count; ++k) {
            if (names_tray_item(w[j + 3 + k], item_name)) {
                found = true;
                break;
            }
        }
        // A well-formed list without the item, even one of zero entries, is a definite false.
        probe.item_registered = found;
        break;
    }
    return probe;
}

std::optional<bool> combine_lock_answers(std::optional<bool> login_manager,
                                         std::optional<bool> screen_saver) {
    // An empty optional does not equal true. A screen saver's false is not enough to settle the
    // matter: with no answer from the login manager the result stays unknown.
    if (login_manager == true || screen_saver == true) return true;
    return login_manager;
}

std::optional<std::vector<BusWord>> busctl_words(std::string_view bus,
                                                 const std::vector<std::string>& call) {
    std::vector<std::string> argv{"busctl", std::string(bus), "--timeout=2", "--auto-start=no",
                                  "call"};
    argv.insert(argv.end(), call.begin(), call.end());
    std::optional<std::string> out = run_with_limit(argv, kBusctlLimit);
    if (!out) return std::nullopt;
    // Invalid bytes are replaced first, so the splitter steps through valid UTF-8.
    return split_busctl_output(utf8_lossy(*out));
}

std::optional<bool> busctl_call(std::string_view bus, const std::vector<std::string>& call) {
    auto words = busctl_words(bus, call);
    if (!words) return std::nullopt;
    return read_boolean_reply(*words);
}

StatusNotifierProbe probe_status_notifier() {
    // GetAll brings both properties in one reply, so one child process answers both questions.
    auto words = busctl_words("--user", {"org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                         "org.freedesktop.DBus.Properties", "GetAll", "s",
                                         "org.kde.StatusNotifierWatcher"});
    if (!words) return {};
    return read_status_notifier_reply(*words, tray_item_name());
}

std::optional<bool> probe_session_locked() {
    std::optional<bool> login =
        busctl_call("--system", {"org.freedesktop.login1", "/org/freedesktop/login1/session/auto",
                                 "org.freedesktop.DBus.Properties", "Get", "ss",
                                 "org.freedesktop.login1.Session", "LockedHint"});
    // A true here is final and saves the second child process. Otherwise the calls run one after
    // the other, and the wait can reach about twice kBusctlLimit.
    if (login == true) return true;
    std::optional<bool> saver = busctl_call(
        "--user",
        {"org.gnome.ScreenSaver", "/org/gnome/ScreenSaver", "org.gnome.ScreenSaver", "GetActive"});
    return combine_lock_answers(login, saver);
}

StatusNotifierProbe probe_tray_watcher() {
    return probe_status_notifier();
}

}  // namespace wm::gui
