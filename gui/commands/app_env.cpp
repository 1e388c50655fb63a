/*
 * Probes for installed daemons, parses and orders version strings, and turns both into a verdict
 * on whether and how the daemon should be updated, which is then written as JSON. Version text
 * runs through the loose parser into the strict one, and the resulting values meet in a three-way
 * comparison. The verdict asks for that order first; the install facts matter only when the daemon
 * is older or reports no version. Nothing is kept between calls, so an environment record is a
 * snapshot that can go stale.
 */
#include "gui/commands/app_env.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include "core/text.hpp"

namespace wm::gui {

bool path_exists(const std::string& path) {
    struct stat st;
    // Any failure gives false, so a path behind a directory that may not be searched looks the
    // same as a missing one. The file type is not examined.
    return ::stat(path.c_str(), &st) == 0;
}

AppEnv app_env_at(const std::string& packaged_path, const std::string& local_path) {
    // Only the three probes are filled in below; gui_version keeps its default.
    AppEnv env;
    env.appimage = std::getenv("APPIMAGE") != nullptr;
    env.packaged_daemon = path_exists(packaged_path);
    env.local_daemon = path_exists(local_path);
    return env;
}

AppEnv app_env() {
    return app_env_at(std::string(kPackagedDaemonPath), std::string(kLocalDaemonPath));
}

// ---- Versions -----------------------------------------------------------------------------

namespace semver {

namespace {

bool all_digits(std::string_view s) {
    // Refusing the empty string lets callers that passed this check read s[0].
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

bool identifier_chars(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        const bool ok =
            (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
        if (!ok) return false;
    }
    return true;
}

// "0" is accepted and "01" is not. A value above the 64-bit range gives nothing instead of
// wrapping round.
std::optional<uint64_t> numeric_part(std::string_view s) {
    if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    uint64_t n = 0;
    for (char c : s) {
        const auto d = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, because unsigned overflow would wrap silently. With n =
        // 1844674407370955161, the digit 5 still fits and gives the maximum, while 6 lowers the
        // limit to 1844674407370955160 and is refused.
        if (n > (UINT64_MAX - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

std::optional<std::vector<std::string>> identifiers(std::string_view s, bool pre_release) {
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        const size_t dot = s.find('.', start);
        const std::string_view id =
            s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // Also catches empty pieces, as in "a..b", "a." or nothing at all. After a final dot,
        // start equals the size, which substr allows, and the empty piece fails here.
        if (!identifier_chars(id)) return std::nullopt;
        // Numeric pre-release identifiers carry no leading zeros; build identifiers may.
        if (pre_release && all_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
        out.emplace_back(id);
        if (dot == std::string_view::npos) return out;
        start = dot + 1;
    }
}

// Digit strings by value, whatever their length (leading zeros ignored).
int compare_digit_strings(std::string_view a, std::string_view b) {
    // Strings made only of zeros become empty, so "0" and "000" compare as equal.
    const auto significant = [](std::string_view s) {
        const size_t k = s.find_first_not_of('0');
        return k == std::string_view::npos ? std::string_view() : s.substr(k);
    };
    const std::string_view x = significant(a), y = significant(b);
    // Without leading zeros the longer string is the larger number, and at equal length text order
    // is numeric order. Nothing is converted, so long identifiers cannot overflow: "10" beats "9"
    // by length.
    if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
    const int c = x.compare(y);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int compare_text(std::string_view a, std::string_view b) {
    const int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Pre-release precedence: numeric identifiers by value and below alphanumeric ones,
// alphanumeric ones in ASCII order, a list below a longer one that it begins.
int compare_pre_release(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    // The first unequal pair decides. For alpha.2 and alpha.10 the first pair ties, then 2 is
    // below 10 by value, although as text it would sort above.
    for (size_t k = 0; k < a.size() && k < b.size(); ++k) {
        const bool na = all_digits(a[k]), nb = all_digits(b[k]);
        int c;
        if (na && nb)
            c = compare_digit_strings(a[k], b[k]);
        else if (na != nb)
            c = na ? -1 : 1;
        else
            c = compare_text(a[k], b[k]);
        if (c != 0) return c;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// Build metadata: digit identifiers by value (on equal value the one with fewer leading zeros
// first) and below any other, others in ASCII order, a list below a longer one that it begins.
int compare_build(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    for (size_t k = 0; k < a.size() && k < b.size(); ++k) {
        const bool na = all_digits(a[k]), nb = all_digits(b[k]);
        int c;
        if (na && nb) {
            c = compare_digit_strings(a[k], b[k]);
            // At equal value a length difference can come only from leading zeros, so "1" sorts
            // before "01". Without this step two builds that operator== tells apart would compare
            // as 0.
            if (c == 0 && a[k].size() != b[k].size()) c = a[k].size() < b[k].size() ? -1 : 1;
        } else if (na != nb) {
            c = na ? -1 : 1;
        } else {
            c = compare_text(a[k], b[k]);
        }
        if (c != 0) return c;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

int compare_number(uint64_t a, uint64_t b) {
    return a == b ? 0 : (a < b ? -1 : 1);
}

}  // namespace

std::optional<Version> parse(std::string_view text) {
    Version v;
    std::string_view core = text;
    // The build is cut off before the hyphen search because its identifiers may contain hyphens:
    // in "1.2.3+a-b" there is no pre-release.
    const size_t plus = text.find('+');
    if (plus != std::string_view::npos) {
        auto build = identifiers(text.substr(plus + 1), false);
        if (!build) return std::nullopt;
        v.build = std::move(*build);
        core = text.substr(0, plus);
    }
    // Only the first hyphen separates; later ones belong to the identifiers, so "1.2.3-rc-1" has
    // the single identifier "rc-1".
    const size_t dash = core.find('-');
    if (dash != std::string_view::npos) {
        auto pre = identifiers(core.substr(dash + 1), true);
        if (!pre) return std::nullopt;
        v.pre = std::move(*pre);
        core = core.substr(0, dash);
    }
    uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
    for (size_t k = 0; k < 3; ++k) {
        const size_t dot = core.find('.');
        if ((k < 2) == (dot == std::string_view::npos)) return std::nullopt;
        const auto n = numeric_part(core.substr(0, dot));
        if (!n) return std::nullopt;
        *parts[k] = *n;
        core = k < 2 ? core.substr(dot + 1) : std::string_view();
    }
    return v;
}

std::optional<Version> parse_loose(std::string_view text) {
    std::string_view t = trim_white_space(text);
    // Trimming comes before this, so a space after the letter stays and "v 1.2.3" does not parse.
    if (!t.empty() && (t[0] == 'v' || t[0] == 'V')) t.remove_prefix(1);
    return parse(t);
}

int compare(const Version& a, const Version& b) {
    if (int c = compare_number(a.major, b.major)) return c;
    if (int c = compare_number(a.minor, b.minor)) return c;
    if (int c = compare_number(a.patch, b.patch)) return c;
    // A version with a pre-release orders below the same version without one.
    if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
    if (int c = compare_pre_release(a.pre, b.pre)) return c;
    // Reached only when precedence ties, so build metadata never outweighs a number or a
    // pre-release.
    return compare_build(a.build, b.build);
}

std::string canonical_text(const Version& v) {
    std::string out =
        std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
    const auto join = [&out](char lead, const std::vector<std::string>& ids) {
        for (size_t k = 0; k < ids.size(); ++k) {
            out += k == 0 ? lead : '.';
            out += ids[k];
        }
    };
    join('-', v.pre);
    join('+', v.build);
    return out;
}

bool is_newer(std::string_view a, std::string_view b) {
    const auto x = parse_loose(a);
    const auto y = parse_loose(b);
    // A build difference alone is enough: "1.0.0+2" is newer than "1.0.0+1".
    return x && y && compare(*x, *y) > 0;
}

}  // namespace semver

// ---- The verdict --------------------------------------------------------------------------

UpdateVerdict decide_update_verdict(std::string_view daemon_version, InstallKind install_kind,
                                    const AppEnv& env, std::string_view gui_version) {
    using Kind = UpdateVerdict::Kind;
    UpdateVerdict v;
    const auto older = [&](Kind kind, std::optional<std::string> from) {
        v.kind = kind;
        v.from = std::move(from);
        v.to = std::string(gui_version);
        return v;
    };
    // A daemon that reports no version: who can bring it in line depends only on the installs.
    if (daemon_version.empty()) {
        // The packaged daemon is tested first, so it decides even when a local one exists too.
        if (env.packaged_daemon) return older(Kind::PackageManager, std::nullopt);
        if (env.appimage && env.local_daemon) return older(Kind::UpdateService, std::nullopt);
        return older(Kind::Manual, std::nullopt);
    }
    const auto gui = semver::parse_loose(gui_version);
    const auto daemon = semver::parse_loose(daemon_version);
    // Text that does not parse on either side leaves the default UpToDate, so no update is
    // proposed on a guess.
    if (!gui || !daemon) return v;
    const int order = semver::compare(*gui, *daemon);
    if (order == 0) return v;
    // Here from and to stay unset; the two versions travel in gui and daemon instead.
    if (order < 0) {
        v.kind = Kind::GuiOutdated;
        v.gui = std::string(gui_version);
        v.daemon = std::string(daemon_version);
        return v;
    }
    const std::string from(daemon_version);
    switch (install_kind) {
        case InstallKind::Package:
            return older(Kind::PackageManager, from);
        case InstallKind::Local:
            // Must precede the AppImage test: with both daemons present, BothInstalls is reported
            // even when running from an AppImage.
            if (env.packaged_daemon) return older(Kind::BothInstalls, from);
            if (env.appimage) return older(Kind::UpdateService, from);
            return older(Kind::Manual, from);
        case InstallKind::Unknown:
            break;
    }
    return older(Kind::Manual, from);
}

void compact_update_field(json::Writer& w, const UpdateVerdict& v) {
    w.key("update");
    w.begin_object();
    // The enum value is the index into the names, so both lists must keep the same order.
    w.field_string("kind", update_verdict_kind_names[static_cast<size_t>(v.kind)]);
    switch (v.kind) {
        case UpdateVerdict::Kind::UpToDate:
            break;
        case UpdateVerdict::Kind::GuiOutdated:
            w.field_string("gui", v.gui);
            w.field_string("daemon", v.daemon);
            break;
        // Covers the four kinds built by the older lambda; a new kind would also land here unless
        // given its own case.
        default:
            w.field_opt_string("from", v.from);
            w.field_string("to", v.to);
    }
    w.end_object();
}

}  // namespace wm::gui
