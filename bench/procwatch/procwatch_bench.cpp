// The process watcher's cost and reaction time, measured on real processes.
//
// 1. CPU time of one kill sweep per process at 100, 1000 and 2000 idle processes (copies of
//    sleep running as nobody that no matcher names), beside `pkill -f` scanning the same
//    processes for a pattern that matches none of them.
// 2. Time from a target's exec to its death under the real 500 ms loop, over 200 starts.
//
// It starts and kills processes, so it runs only inside the sandbox's PID namespace:
//   bench/procwatch/run [build-dir]

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "daemon/procwatch/procwatch.hpp"

namespace {

namespace fs = std::filesystem;
constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "procwatch_bench: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

double seconds_of(const timeval& tv) {
    return tv.tv_sec + tv.tv_usec / 1e6;
}

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    if (v.empty()) return 0;
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5));
    return v[i];
}

size_t count_processes() {
    size_t n = 0;
    DIR* dir = opendir("/proc");
    if (!dir) die("opendir /proc");
    while (const dirent* e = readdir(dir))
        if (e->d_name[0] >= '1' && e->d_name[0] <= '9') ++n;
    closedir(dir);
    return n;
}

// Forks and execs `path` as nobody. Returns once the exec has happened (the close-on-exec pipe
// reaches end of file), with the moment of the exec in `exec_time` when asked.
pid_t spawn_as_nobody(const std::string& path,
                      std::chrono::steady_clock::time_point* exec_time = nullptr) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) die("pipe2");
    const pid_t pid = fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
        close(fds[0]);
        if (setgroups(0, nullptr) == 0 && setgid(kNogroup) == 0 && setuid(kNobody) == 0) {
            const char* argv[] = {path.c_str(), "100000", nullptr};
            execv(path.c_str(), const_cast<char* const*>(argv));
        }
        const int err = errno;
        (void)!write(fds[1], &err, sizeof err);
        _exit(127);
    }
    close(fds[1]);
    int err = 0;
    const ssize_t n = read(fds[0], &err, sizeof err);
    if (exec_time) *exec_time = std::chrono::steady_clock::now();
    close(fds[0]);
    if (n > 0) {
        errno = err;
        die("exec " + path);
    }
    return pid;
}

void kill_all(std::vector<pid_t>& pids) {
    for (pid_t p : pids)
        kill(p, SIGKILL);
    for (pid_t p : pids)
        waitpid(p, nullptr, 0);
    pids.clear();
}

// CPU seconds of one `pkill -f pattern` run, its own and its kernel time.
double pkill_cpu(const std::string& pattern) {
    const pid_t pid = fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execlp("pkill", "pkill", "-f", pattern.c_str(), nullptr);
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) die("wait4");
    if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) {
        std::fprintf(stderr, "procwatch_bench: pkill failed (status %d)\n", status);
        std::exit(1);
    }
    return seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
}

struct Costs {
    size_t processes = 0;
    double sweep_cmdline = 0;  // seconds per sweep
    double sweep_all = 0;
    double pkill = 0;
};

Costs measure(const wm::SweepList& cmdline_only, const wm::SweepList& all_kinds,
              const std::string& pattern, int rounds) {
    Costs c;
    c.processes = count_processes();
    std::vector<double> a, b, p;
    for (int i = 0; i < rounds; ++i) {
        double t = thread_cpu_seconds();
        if (!wm::kill_sweep(cmdline_only, getpid()).empty()) die("the sweep killed something");
        a.push_back(thread_cpu_seconds() - t);
        t = thread_cpu_seconds();
        if (!wm::kill_sweep(all_kinds, getpid()).empty()) die("the sweep killed something");
        b.push_back(thread_cpu_seconds() - t);
        p.push_back(pkill_cpu(pattern));
    }
    c.sweep_cmdline = median(a);
    c.sweep_all = median(b);
    c.pkill = median(p);
    return c;
}

}  // namespace

int main(int argc, char** argv) {
    if (geteuid() != 0 || std::getenv("WM_SANDBOX") == nullptr) {
        std::fprintf(stderr,
                     "procwatch_bench: run it as root inside the sandbox (bench/procwatch/run)\n");
        return 2;
    }
    const int starts = argc > 1 ? std::atoi(argv[1]) : 200;
    const int rounds = 15;

    const char* base = std::getenv("WM_SANDBOX_DIR");
    fs::path scratch =
        fs::path(base ? base : "/tmp") / ("procwatch-bench-" + std::to_string(getpid()));
    fs::create_directories(scratch);
    fs::permissions(scratch, fs::perms(0755));
    std::mt19937_64 rng(std::random_device{}());
    const std::string tag = std::to_string(rng() % 1000000);
    const std::string idle = (scratch / ("pwidle" + tag)).string();
    const std::string target = (scratch / ("pwtarget" + tag)).string();
    for (const auto& copy : {idle, target}) {
        fs::copy_file("/bin/sleep", copy, fs::copy_options::overwrite_existing);
        fs::permissions(copy, fs::perms(0755));
    }

    // Matchers that name nothing that runs: the sweep reads every process as far as they need.
    const std::string nothing = "no-such-program-" + tag;
    const wm::SweepList cmdline_only = {{1, {{wm::MatcherKind::Cmdline, nothing}}}};
    const wm::SweepList all_kinds = {{1,
                                      {{wm::MatcherKind::ExePath, "/opt/" + nothing},
                                       {wm::MatcherKind::Basename, nothing.substr(0, 15)},
                                       {wm::MatcherKind::Cmdline, nothing}}}};

    std::printf("CPU time of one sweep beside pkill -f (median of %d; microseconds per process)\n",
                rounds);
    std::printf("%9s %10s | %12s %12s %12s | %8s %8s\n", "processes", "in /proc", "sweep cmdline",
                "sweep 3 kinds", "pkill -f", "ratio", "ratio 3k");
    const Costs base_costs = measure(cmdline_only, all_kinds, nothing, rounds);
    std::vector<pid_t> idle_pids;
    std::vector<Costs> rows;
    for (size_t wanted : {100, 1000, 2000}) {
        while (idle_pids.size() < wanted)
            idle_pids.push_back(spawn_as_nobody(idle));
        const Costs c = measure(cmdline_only, all_kinds, nothing, rounds);
        rows.push_back(c);
        const double n = static_cast<double>(c.processes);
        std::printf("%9zu %10zu | %12.2f %12.2f %12.2f | %8.3f %8.3f\n", wanted, c.processes,
                    c.sweep_cmdline / n * 1e6, c.sweep_all / n * 1e6, c.pkill / n * 1e6,
                    c.sweep_cmdline / c.pkill, c.sweep_all / c.pkill);
    }
    // pkill pays its own start-up in every run; the marginal cost per added process leaves it out.
    std::printf("\nmarginal cost per added process (over %zu processes in /proc with none added)\n",
                base_costs.processes);
    std::printf("%9s | %12s %12s %12s | %8s\n", "processes", "sweep cmdline", "sweep 3 kinds",
                "pkill -f", "ratio");
    for (const Costs& c : rows) {
        const double added = static_cast<double>(c.processes - base_costs.processes);
        const double s = (c.sweep_cmdline - base_costs.sweep_cmdline) / added * 1e6;
        const double s3 = (c.sweep_all - base_costs.sweep_all) / added * 1e6;
        const double p = (c.pkill - base_costs.pkill) / added * 1e6;
        std::printf("%9zu | %12.2f %12.2f %12.2f | %8.3f\n", c.processes - base_costs.processes, s,
                    s3, p, s / p);
    }
    kill_all(idle_pids);

    // Reaction time under the real loop, with a basename matcher naming the target.
    std::atomic<uint64_t> kills{0};
    asio::thread_pool blocking(1);
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    const wm::SweepList watch = {{7, {{wm::MatcherKind::Basename, fs::path(target).filename()}}}};
    wm::ProcwatchLoop loop;
    loop.collect = [&]() -> asio::awaitable<wm::SweepList> { co_return watch; };
    loop.blocking = blocking.get_executor();
    loop.pending_app_kills = &kills;
    asio::co_spawn(io, wm::run_procwatch(loop), asio::detached);
    std::thread runner([&] { io.run(); });

    std::vector<double> latencies;
    // Starts at random phases of the tick, or each would land just after the last kill's tick.
    std::uniform_int_distribution<int> pause_ms(0, 499);
    for (int i = 0; i < starts; ++i) {
        std::chrono::steady_clock::time_point exec_at;
        const pid_t pid = spawn_as_nobody(target, &exec_at);
        int status = 0;
        if (waitpid(pid, &status, 0) != pid) die("waitpid");
        const auto died_at = std::chrono::steady_clock::now();
        if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) {
            std::fprintf(stderr, "procwatch_bench: target ended with status %d\n", status);
            return 1;
        }
        latencies.push_back(std::chrono::duration<double, std::milli>(died_at - exec_at).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(rng)));
    }
    io.stop();
    runner.join();
    blocking.join();

    std::printf(
        "\nexec to death over %d starts (500 ms ticks): median %.1f ms, p99 %.1f ms, "
        "max %.1f ms; kills counted %llu\n",
        starts, median(latencies), percentile(latencies, 0.99),
        *std::max_element(latencies.begin(), latencies.end()),
        static_cast<unsigned long long>(kills.load()));
    std::error_code ec;
    fs::remove_all(scratch, ec);
    return 0;
}
