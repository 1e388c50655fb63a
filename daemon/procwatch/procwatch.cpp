/*
 * Finds processes that match the app matchers of active blocks and sends them SIGKILL, at a steady
 * period. On each tick run_procwatch fetches the current list and, unless it is empty, has a pool
 * thread run kill_sweep over the process directories under proc_root. The sweep reads each
 * process's stat record first and its executable link or command line only when a matcher asks for
 * them. The sorted pids it returns are compared with those of the previous sweep, so the shared
 * counter grows only by newly killed ones.
 */
#include "daemon/procwatch/procwatch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <exception>
#include <memory>
#include <optional>

#include "core/error.hpp"
#include "core/text.hpp"
#include "core/validate.hpp"
#include "daemon/base/log.hpp"
#include "daemon/base/unique_fd.hpp"

namespace wm {

namespace {

constexpr std::string_view kTarget = "wrenmoored::procwatch";
// PF_KTHREAD in the flags word of the stat record.
constexpr uint64_t kKernelThreadFlag = uint64_t{1} << 21;
// A stat record is a few hundred bytes; anything larger is not one.
constexpr size_t kMaxStatBytes = 64 * 1024;

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// A growable read buffer reused for every process of a sweep, so a sweep allocates little.
class ReadBuffer {
  public:
    // Reads the whole file `name` under the directory `dir`. False when it cannot be opened or
    // read, or is longer than `cap` bytes.
    bool read_at(int dir, const char* name, size_t cap) {
        // Only the length is reset; the storage is kept, so a view from an earlier read must not
        // be used after this call.
        len_ = 0;
        UniqueFd fd(::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOCTTY));
        if (!fd) return false;
        for (;;) {
            if (len_ == size_) {
                // The buffer may grow to one byte more than the cap, and filling that byte proves
                // the file too long. With a cap of 65536 it doubles from 4096 to 65536, then grows
                // to 65537; a file of exactly 65536 bytes still reaches its end and is accepted.
                if (size_ > cap) return false;
                grow(cap + 1);
            }
            const ssize_t n = ::read(fd.get(), data_.get() + len_, size_ - len_);
            if (n < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            if (n == 0) break;
            len_ += static_cast<size_t>(n);
        }
        // Still needed when an earlier call with a larger cap has left the buffer bigger than this
        // cap.
        return len_ <= cap;
    }

    std::string_view view() const { return {data_.get(), len_}; }

  private:
    void grow(size_t limit) {
        const size_t bigger = std::min(std::max<size_t>(4096, size_ * 2), limit);
        auto fresh = std::make_unique<char[]>(bigger);
        std::copy_n(data_.get(), len_, fresh.get());
        data_ = std::move(fresh);
        size_ = bigger;
    }

    std::unique_ptr<char[]> data_;
    size_t size_ = 0;
    size_t len_ = 0;
};

// The target of the link `name` under `dir`, or nothing.
bool read_link_at(int dir, const char* name, std::string& out) {
    size_t size = 256;
    for (;;) {
        out.resize(size);
        const ssize_t n = ::readlinkat(dir, name, out.data(), out.size());
        if (n < 0) return false;
        // readlinkat cuts a long target silently, so a completely filled buffer may hold only part
        // of it. A target of 255 bytes fits the first 256; one of 256 bytes is read again with
        // 512.
        if (static_cast<size_t>(n) < out.size()) {
            out.resize(static_cast<size_t>(n));
            return true;
        }
        if (size >= 1 << 20) return false;
        size *= 2;
    }
}

// Walks the components of a path the way path comparison sees them: repeated and trailing
// slashes and "." components (except a leading one of a relative path) carry no meaning.
class Components {
  public:
    explicit Components(std::string_view path) : path_(path) {
        absolute_ = !path_.empty() && path_.front() == '/';
        // A leading "." counts as a component of its own, so "./app" and "app" stay different
        // paths.
        leading_dot_ = !absolute_ && (path_ == "." || path_.starts_with("./"));
        if (leading_dot_) pos_ = 1;
    }

    bool absolute() const { return absolute_; }
    bool leading_dot() const { return leading_dot_; }

    // Yields the next meaningful component: "/usr//bin/./app/" gives "usr", "bin" and "app". A
    // ".." is returned like a name and not resolved.
    std::optional<std::string_view> next() {
        while (pos_ < path_.size()) {
            while (pos_ < path_.size() && path_[pos_] == '/')
                ++pos_;
            const size_t start = pos_;
            while (pos_ < path_.size() && path_[pos_] != '/')
                ++pos_;
            std::string_view piece = path_.substr(start, pos_ - start);
            if (!piece.empty() && piece != ".") return piece;
        }
        return std::nullopt;
    }

  private:
    std::string_view path_;
    size_t pos_ = 0;
    bool absolute_ = false;
    bool leading_dot_ = false;
};

// Compares the text only, without touching the file system, so symbolic links are not followed.
// "/usr//bin/app/" equals "/usr/bin/app", but not "usr/bin/app".
bool same_path(std::string_view a, std::string_view b) {
    if (a == b) return true;
    Components ca(a), cb(b);
    if (ca.absolute() != cb.absolute() || ca.leading_dot() != cb.leading_dot()) return false;
    for (;;) {
        auto pa = ca.next();
        auto pb = cb.next();
        // Equal only if both paths run out together; otherwise one is merely a prefix of the
        // other.
        if (!pa || !pb) return !pa && !pb;
        if (*pa != *pb) return false;
    }
}

// The file name of a path: its last component, none when that is "..".
std::optional<std::string_view> file_name(std::string_view path) {
    Components parts(path);
    std::optional<std::string_view> last;
    while (auto piece = parts.next())
        last = piece;
    if (last && *last == "..") return std::nullopt;
    return last;
}

// `exe` and `args` return the process's executable path and joined arguments, or nullptr when
// unavailable; they are called only by the matcher kinds that need them.
template <class ExeFn, class ArgsFn>
bool matches(const AppMatcher& matcher, std::string_view name, ExeFn&& exe, ArgsFn&& args) {
    switch (matcher.kind) {
        // Without a readable executable path the matcher does not match, so missing information
        // never leads to a kill.
        case MatcherKind::ExePath: {
            const std::string* path = exe();
            return path != nullptr && same_path(*path, matcher.text);
        }
        case MatcherKind::Basename: {
            // The name is already at hand, so it is tried before the link is read. The fallback
            // matters because the kernel shortens the name in the stat record to 15 bytes, so a
            // longer matcher text can only equal the file name of the executable.
            if (name == matcher.text) return true;
            const std::string* path = exe();
            if (path == nullptr) return false;
            auto last = file_name(*path);
            return last && *last == matcher.text && is_valid_utf8(*last);
        }
        case MatcherKind::Cmdline: {
            const std::string* joined = args();
            // A substring search over the joined arguments, so a text may span two of them: "app
            // --x" is found in the arguments "app" and "--x".
            return joined != nullptr && joined->find(matcher.text) != std::string::npos;
        }
    }
    return false;
}

// Returns 0 on success, otherwise the errno value.
int send_sigkill(int proc_dir, pid_t pid) {
    // Signalling through the open /proc directory hits the process that was examined, never a
    // newcomer that took over its pid after it exited.
    // (glibc 2.36 declares its wrapper without C linkage, so call the kernel directly.)
    if (::syscall(SYS_pidfd_send_signal, proc_dir, SIGKILL, nullptr, 0) == 0) return 0;
    // Only a kernel without this system call leads to the plain kill; another error, such as ESRCH
    // for an exited process, is the final answer.
    if (errno != ENOSYS) return errno;
    if (::kill(pid, SIGKILL) == 0) return 0;
    return errno;
}

// Accepts digits only, which sorts out entries such as "self" and "meminfo".
std::optional<pid_t> parse_pid(const char* name) {
    if (*name == '\0') return std::nullopt;
    int64_t value = 0;
    for (const char* p = name; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return std::nullopt;
        value = value * 10 + (*p - '0');
        // Checked after each digit, so the 64-bit value cannot overflow however long the name is:
        // 2147483647 is accepted and 2147483648 is not.
        if (value > INT32_MAX) return std::nullopt;
    }
    return static_cast<pid_t>(value);
}

// A value read on first use: not yet read, read, or unavailable.
struct Lazy {
    enum class Status { Unread, Ready, Unavailable };
    Status status = Status::Unread;
    std::string value;

    // The string keeps its storage for the next process; `status` alone says whether its content
    // counts.
    void reset() { status = Status::Unread; }

    template <class Load>
    const std::string* get(Load&& load) {
        // A failed load is remembered too, so several matchers asking for an unreadable value cost
        // one attempt per process.
        if (status == Status::Unread) status = load(value) ? Status::Ready : Status::Unavailable;
        return status == Status::Ready ? &value : nullptr;
    }
};

}  // namespace

SweepList collect_app_matchers(const std::vector<ActiveBlock>& active, uint64_t now_unix) {
    SweepList list;
    for (const ActiveBlock& entry : active) {
        if (!entry.apps_enforced) continue;
        // A break covers the time before its end: with an end of 100 the entry is skipped at 99
        // and enforced again at 100.
        if (entry.break_until_unix && *entry.break_until_unix > now_unix) continue;
        SweepEntry out{entry.block.id, {}};
        for (const AppMatcher& matcher : entry.block.apps) {
            auto checked = check_app_matcher(matcher);
            if (checked) out.matchers.push_back(std::move(checked).value());
        }
        // Entries without a usable matcher are left out, so an empty list reliably means that
        // there is nothing to sweep for.
        if (!out.matchers.empty()) list.push_back(std::move(out));
    }
    return list;
}

// Applies the same rules as the sweep to values that have already been read; null stands for an
// unavailable one.
bool matcher_matches(const AppMatcher& matcher, const ProcessView& process) {
    return matches(
        matcher, process.name, [&] { return process.exe; }, [&] { return process.args; });
}

// Sets `name` as a view into `record`, so the record must outlive it. The outputs count only when
// the result is true.
bool parse_stat_record(std::string_view record, std::string_view& name, uint64_t& flags) {
    const size_t open = record.find('(');
    // The name may itself contain spaces and parentheses, so it runs from the first "(" to the
    // last ")": "42 (a) b) S 1" gives "a) b".
    const size_t close = record.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open)
        return false;
    name = record.substr(open + 1, close - open - 1);
    // After the name: state ppid pgrp session tty_nr tpgid flags ...
    std::string_view rest = record.substr(close + 1);
    size_t pos = 0;
    for (int field = 0; field < 7; ++field) {
        while (pos < rest.size() && rest[pos] == ' ')
            ++pos;
        const size_t start = pos;
        while (pos < rest.size() && rest[pos] != ' ' && rest[pos] != '\n')
            ++pos;
        if (pos == start) return false;
        // Just the seventh field has to be a number; those before it need only be present, as
        // tpgid, for one, can be -1.
        if (field == 6) {
            uint64_t value = 0;
            for (size_t i = start; i < pos; ++i) {
                const char c = rest[i];
                if (c < '0' || c > '9') return false;
                // Refuses the value before the multiplication could wrap. The bound leaves room
                // for a last digit of 9.
                if (value > (UINT64_MAX - 9) / 10) return false;
                value = value * 10 + static_cast<uint64_t>(c - '0');
            }
            flags = value;
        }
    }
    return true;
}

std::string join_cmdline(std::string_view raw) {
    std::string joined;
    joined.reserve(raw.size());
    size_t pos = 0;
    while (pos < raw.size()) {
        size_t end = raw.find('\0', pos);
        if (end == std::string_view::npos) end = raw.size();
        // Empty arguments add nothing, not even a space: "app", "" and "x" become "app x".
        if (end > pos) {
            if (!joined.empty()) joined.push_back(' ');
            joined.append(raw.substr(pos, end - pos));
        }
        pos = end + 1;
    }
    return joined;
}

KillSet kill_sweep(const SweepList& list, pid_t own_pid) {
    return kill_sweep(list, own_pid, SweepSystem{});
}

KillSet kill_sweep(const SweepList& list, pid_t own_pid, const SweepSystem& system) {
    // Failures that concern a single process only skip that process, because processes come and go
    // while the directory is being read.
    KillSet kills;
    if (list.empty()) return kills;

    std::unique_ptr<DIR, DirCloser> proc(::opendir(system.proc_root.c_str()));
    if (!proc) {
        WM_WARN(kTarget, "all_processes() failed",
                log::field("e", Error::last_os("reading " + system.proc_root)));
        return kills;
    }
    // Borrowed from `proc`, which closes it; it must not be closed separately.
    const int proc_fd = ::dirfd(proc.get());

    ReadBuffer stat_buf;
    // Kept apart from stat_buf, because `name` still points into that one while the command line
    // is read.
    ReadBuffer cmdline_buf;
    Lazy exe;
    Lazy args;
    for (;;) {
        // readdir returns null both at the end and on failure, and only errno tells them apart, so
        // it is cleared before each call.
        errno = 0;
        const dirent* entry = ::readdir(proc.get());
        if (entry == nullptr) {
            // A failure part-way still returns what was killed so far: those kills happened.
            if (errno != 0)
                WM_WARN(kTarget, "all_processes() failed",
                        log::field("e", Error::last_os("reading " + system.proc_root)));
            break;
        }
        const auto pid = parse_pid(entry->d_name);
        // Process 1 and the daemon itself are never candidates.
        if (!pid || *pid < 2 || *pid == own_pid) continue;

        // Everything below reads through this one directory, which stays tied to the process
        // even if its pid is reused meanwhile.
        UniqueFd dir(::openat(proc_fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dir) continue;
        struct stat owner;
        // Processes whose directory belongs to root are left alone, whatever the matchers say.
        if (::fstat(dir.get(), &owner) != 0 || owner.st_uid == 0) continue;
        if (!stat_buf.read_at(dir.get(), "stat", kMaxStatBytes)) continue;
        std::string_view name;
        uint64_t flags = 0;
        if (!parse_stat_record(stat_buf.view(), name, flags)) continue;
        if ((flags & kKernelThreadFlag) != 0) continue;

        // Without these resets the path and arguments of the previous process would be matched
        // against this one.
        exe.reset();
        args.reset();
        auto exe_path = [&] {
            return exe.get([&](std::string& out) { return read_link_at(dir.get(), "exe", out); });
        };
        auto joined_args = [&] {
            return args.get([&](std::string& out) {
                if (!cmdline_buf.read_at(dir.get(), "cmdline", system.max_cmdline_bytes))
                    return false;
                // Arguments that are not valid UTF-8 count as unavailable, so a command-line
                // matcher cannot hit them.
                if (!is_valid_utf8(cmdline_buf.view())) return false;
                out = join_cmdline(cmdline_buf.view());
                return true;
            });
        };

        // One match is enough, so the search stops at the first entry that hits; the entry serves
        // only to name the block in the log.
        const SweepEntry* hit = nullptr;
        for (const SweepEntry& candidate : list) {
            for (const AppMatcher& matcher : candidate.matchers) {
                if (matches(matcher, name, exe_path, joined_args)) {
                    hit = &candidate;
                    break;
                }
            }
            if (hit != nullptr) break;
        }
        if (hit == nullptr) continue;

        WM_DEBUG(kTarget, "killing process", log::field("pid", *pid),
                 log::field("block_id", hit->block_id));
        const int err =
            system.send_kill ? system.send_kill(dir.get(), *pid) : send_sigkill(dir.get(), *pid);
        // A process that exited on its own before the signal gives ESRCH and is neither counted
        // nor reported.
        if (err == 0) {
            kills.push_back(*pid);
        } else if (err != ESRCH) {
            WM_WARN(kTarget, "SIGKILL failed", log::field("e", Error::os(err)),
                    log::field("pid", *pid));
        }
    }
    // count_new_kills walks both sets in ascending order, and a directory read while it changes
    // may list a pid twice.
    std::sort(kills.begin(), kills.end());
    kills.erase(std::unique(kills.begin(), kills.end()), kills.end());
    return kills;
}

// Counts the pids in `current` that are missing from `previous` in one pass over both, which must
// be sorted. Previous 10, 20 and current 10, 15, 20 give 1. A process still listed at the next
// sweep is thus not counted again.
uint64_t count_new_kills(const KillSet& previous, const KillSet& current) {
    uint64_t fresh = 0;
    auto seen = previous.begin();
    for (pid_t pid : current) {
        while (seen != previous.end() && *seen < pid)
            ++seen;
        if (seen == previous.end() || *seen != pid) ++fresh;
    }
    return fresh;
}

std::chrono::steady_clock::time_point next_tick(std::chrono::steady_clock::time_point deadline,
                                                std::chrono::steady_clock::duration period,
                                                std::chrono::steady_clock::time_point now) {
    auto next = deadline + period;
    if (next < now) {
        // Rounds the missed periods up, so the result is on the original grid and not before
        // `now`. With a deadline of 0 s, a period of 5 s and `now` at 12 s, `next` is 5, two
        // periods are added and the result is 15; at exactly 10 s it is 10. The period must be
        // positive.
        const auto missed = (now - next + period - std::chrono::steady_clock::duration(1)) / period;
        next += missed * period;
    }
    return next;
}

namespace {

// Keeps the blocking reads off the watcher's own executor. The list is passed by pointer, which
// works because the caller's frame holds it and stays suspended until the sweep is done.
asio::awaitable<KillSet> sweep_on_pool(std::function<KillSet(const SweepList&, pid_t)> sweep,
                                       const SweepList* list, pid_t own_pid) {
    co_return sweep(*list, own_pid);
}

}  // namespace

asio::awaitable<void> run_procwatch(ProcwatchLoop loop) {
    if (!loop.collect || !loop.pending_app_kills)
        throw Error("the process watcher needs a collect function and a kill counter");
    if (!loop.sweep)
        loop.sweep = [](const SweepList& list, pid_t self) { return kill_sweep(list, self); };
    const pid_t own_pid = ::getpid();
    KillSet previous;

    asio::steady_timer timer(co_await asio::this_coro::executor);
    // The first deadline is now, so the first sweep does not wait for a period.
    auto deadline = std::chrono::steady_clock::now();
    for (;;) {
        timer.expires_at(deadline);
        co_await timer.async_wait(asio::use_awaitable);

        const SweepList list = co_await loop.collect();
        if (list.empty()) {
            // Nothing to enforce: /proc stays unread, and a later kill counts afresh.
            previous.clear();
        } else {
            try {
                KillSet kills = co_await asio::co_spawn(
                    loop.blocking, sweep_on_pool(loop.sweep, &list, own_pid), asio::use_awaitable);
                const uint64_t fresh = count_new_kills(previous, kills);
                if (fresh > 0) loop.pending_app_kills->fetch_add(fresh);
                // Updated only after a sweep that completed; after a failed one the older set
                // remains the basis for counting.
                previous = std::move(kills);
            } catch (const Error& e) {
                WM_WARN(kTarget, "sweep task panicked", log::field("e", e));
            } catch (const std::exception& e) {
                WM_WARN(kTarget, "sweep task panicked", log::field("e", e.what()));
            } catch (...) {
                WM_WARN(kTarget, "sweep task panicked", log::field("e", "unknown failure"));
            }
        }
        // Computed from the old deadline, not from the current time, so the length of a sweep does
        // not shift the rhythm and missed ticks are dropped instead of being run in a burst.
        deadline = next_tick(deadline, loop.period, std::chrono::steady_clock::now());
    }
}

}  // namespace wm
