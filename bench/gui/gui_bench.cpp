// The desktop application's command layer against the real daemon holding a realistic state
// (20 active blocks of 250 domains each): the get_status command through the dispatcher, beside
// a bare request of the client and a raw exchange of the same frame bytes; then the time and
// the peak memory of decoding a reply of 16 MiB.
//
// Runs inside the sandbox with a daemon already started (bench/gui/run does both).
//   gui_bench [ROUNDS]

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "bench/common.hpp"
#include "core/protocol.hpp"
#include "core/wire.hpp"
#include "gui/commands/app_env.hpp"
#include "gui/commands/commands.hpp"
#include "gui/commands/gui_json.hpp"
#include "gui/commands/reply_decode.hpp"

// Memory is read from the kernel: the resident set before a decode, and its peak during it (the
// peak is reset first through /proc/self/clear_refs).

namespace {

using namespace wm;
using namespace wm::gui;
using bench::Clock;
using bench::connect_unix;
using bench::micros_since;
using bench::summarize;
using bench::Summary;

constexpr const char* kSocket = "/run/wrenmoore/sock";

// The raw exchange: the same frame bytes written and read on a blocking socket, nothing decoded.
double raw_exchange(const std::string& frame_bytes, size_t& reply_size) {
    // The clock starts before the connect and is read after the close, so a sample covers the life
    // of a whole connection, not just the exchange of bytes.
    const auto start = Clock::now();
    const int fd = connect_unix(kSocket);
    // A short write counts as a failure just as -1 does, because the daemon would otherwise wait
    // for the rest of the frame.
    if (::write(fd, frame_bytes.data(), frame_bytes.size()) !=
        static_cast<ssize_t>(frame_bytes.size())) {
        std::perror("write");
        std::exit(1);
    }
    unsigned char header[4];
    // MSG_WAITALL blocks until all four bytes of the length prefix are there; fewer means an
    // error, a signal or the end of the stream.
    if (::recv(fd, header, 4, MSG_WAITALL) != 4) std::exit(1);
    // Sized from the prefix first, so that the next read can ask for exactly the body and notice a
    // reply cut short.
    std::string reply(decode_frame_length(header), '\0');
    if (::recv(fd, reply.data(), reply.size(), MSG_WAITALL) != static_cast<ssize_t>(reply.size()))
        std::exit(1);
    reply_size = reply.size();
    ::close(fd);
    return micros_since(start);
}

// Blocks the calling thread until the coroutine ends, so other threads must be running `io`;
// called from a lone worker of `io` it would wait for itself. An exception from the coroutine is
// thrown again by get().
RequestResult exchange(asio::io_context& io, Request req) {
    return asio::co_spawn(io, wm::gui::request(std::move(req)), asio::use_future).get();
}

// A request can fail in two ways: without a response, or with one that carries the daemon's error.
// The first test has to come first, since the second dereferences the response. Either failure
// ends the benchmark with `what` as the label.
Response must(RequestResult r, const char* what) {
    if (!r.ok()) {
        std::fprintf(stderr, "%s: %s\n", what, r.error.c_str());
        std::exit(1);
    }
    if (const auto* e = std::get_if<response::Error>(&*r.response)) {
        std::fprintf(stderr, "%s: %s\n", what, e->message.c_str());
        std::exit(1);
    }
    return std::move(*r.response);
}

std::string domain(int block, int k) {
    char text[64];
    // The zero padding gives each name the same length while block is below 100 and k below 1000:
    // domain(3, 7) is "site-03-007.example.org", 23 characters.
    std::snprintf(text, sizeof text, "site-%02d-%03d.example.org", block, k);
    return text;
}

// 20 blocks of 250 domains, each started for an hour.
void arrange_state(asio::io_context& io) {
    for (int b = 0; b < 20; ++b) {
        Block block;
        block.name = "Block " + std::to_string(b);
        for (int k = 0; k < 250; ++k)
            block.domains.push_back(domain(b, k));
        block.allowance = AllowancePolicy::per_day(600);
        const Response added = must(exchange(io, request::AddBlock{block}), "add_block");
        // The daemon assigns the id, and the start request needs it; std::get throws if the reply
        // is of another kind.
        const uint64_t id = std::get<response::Added>(added).id;
        must(exchange(io, request::StartBlock{id, 3600}), "start_block");
    }
}

// A blocks reply of about 16 MiB (at most the frame limit): blocks of 250 domains. With
// `tag_last`, the tag stands after the list, so the whole list is held until it comes.
std::string big_blocks_reply(bool tag_last, size_t& blocks) {
    std::string list;
    blocks = 0;
    // The 64 bytes leave room for the wrapper around the list, which takes 31 bytes in either
    // order of the keys.
    const size_t budget = MAX_FRAME_LEN - 64;
    while (true) {
        // `blocks` serves as the id of the next block and, once the loop ends, as the number
        // written, which the decode is checked against.
        std::string one = R"({"id":)" + std::to_string(blocks) + R"(,"name":"Block )" +
                          std::to_string(blocks) + R"(","domains":[)";
        for (int k = 0; k < 250; ++k)
            one += (k ? ",\"" : "\"") + domain(static_cast<int>(blocks % 100), k) + "\"";
        one += R"(],"apps":[{"kind":"basename","name":"steam"}],"allowance_secs_per_day":0,)"
               R"("allowance":{"kind":"per_day","secs":600},"lock":"normal"})";
        // Tested before appending, with one byte for the comma, so the list never passes the
        // budget and never ends in a partial block.
        if (list.size() + one.size() + 1 > budget) break;
        list += (blocks ? "," : "") + one;
        ++blocks;
    }
    return tag_last ? R"({"blocks":[)" + list + R"(],"result":"blocks"})"
                    : R"({"result":"blocks","blocks":[)" + list + "]}";
}

// A figure of /proc/self/status in bytes ("VmRSS", "VmHWM").
size_t status_bytes(const char* key) {
    FILE* f = std::fopen("/proc/self/status", "r");
    char line[256];
    size_t kib = 0;
    // The colon must follow the key directly, so a longer name with the same beginning doesn't
    // match. The figure is in KiB; a missing file or key gives 0.
    while (f && std::fgets(line, sizeof line, f))
        if (std::strncmp(line, key, std::strlen(key)) == 0 && line[std::strlen(key)] == ':')
            kib = std::strtoull(line + std::strlen(key) + 1, nullptr, 10);
    if (f) std::fclose(f);
    return kib * 1024;
}

void reset_peak() {
    FILE* f = std::fopen("/proc/self/clear_refs", "w");
    if (!f) {
        std::perror("clear_refs");
        std::exit(1);
    }
    std::fputs("5", f);
    // The text may sit in the stream's buffer until the close, which hands it to the kernel; the
    // reset has to be done before the next reading.
    std::fclose(f);
}

// Reports the fastest of five decodes but the largest memory growth. Memory the allocator keeps
// from one round can raise the starting figure of the next and hide part of its growth.
void decode_bench(bool tag_last) {
    size_t blocks = 0;
    const std::string body = big_blocks_reply(tag_last, blocks);
    double best = 1e300;
    size_t extra_peak = 0;
    for (int round = 0; round < 5; ++round) {
        // Without the reset, the peak would still include building the body and the earlier
        // rounds.
        reset_peak();
        const size_t before = status_bytes("VmRSS");
        const auto start = Clock::now();
        {
            const Response r = decode_reply(body);
            if (std::get<response::Blocks>(r).blocks.size() != blocks) std::exit(1);
            // Read while the response is still alive, so freeing it is not timed.
            best = std::min(best, micros_since(start));
        }
        const size_t peak = status_bytes("VmHWM");
        // The comparison guards the unsigned subtraction, which would wrap to a huge number if the
        // peak read lower than the start.
        extra_peak = std::max(extra_peak, peak > before ? peak - before : 0);
    }
    std::printf(
        "decode of a %.2f MiB blocks reply (%zu blocks, tag %s): %.1f ms; peak resident memory "
        "beyond the body %.1f MiB = %.2fx the body\n",
        body.size() / 1048576.0, blocks, tag_last ? "last" : "first", best / 1000.0,
        extra_peak / 1048576.0, static_cast<double>(extra_peak) / body.size());
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;

    asio::io_context io;
    // Keeps run() from returning while `io` is idle between requests; without it the workers could
    // end before the first exchange.
    auto work = asio::make_work_guard(io);
    std::thread workers[2] = {std::thread([&io] { io.run(); }), std::thread([&io] { io.run(); })};
    asio::thread_pool pool(1);
    StoreFields fields;
    fields.current = "0.6.1";
    Store store(std::move(fields));
    // The dispatcher needs shell actions, but get_status is the one command invoked here, so these
    // merely fail or do nothing. `shell` is declared before `commands` and so outlives it.
    struct NoShell : ShellActions {
        CommandReply install_service() override { return CommandReply::failure(""); }
        CommandReply uninstall_service() override { return CommandReply::failure(""); }
        CommandReply check_for_update() override { return CommandReply::failure(""); }
        void start_update_check_once() override {}
    } shell;
    CommandDispatcher commands({io.get_executor(), pool, store, shell});

    arrange_state(io);

    const std::string body = serialize_request(request::GetStatus{});
    const auto prefix = encode_frame_length(static_cast<uint32_t>(body.size()));
    // The length prefix and body are joined once, outside the timing, so the raw exchange pays
    // nothing for encoding.
    const std::string frame_bytes = std::string(prefix.begin(), prefix.end()) + body;

    std::vector<double> raw, bare, command;
    size_t reply_size = 0;
    size_t result_size = 0;
    // A tenth more rounds run first as warm-up: 2000 gives 2200 passes, of which the first 200 are
    // dropped. Each pass times all three paths in turn, so a change in the machine's load falls on
    // them alike.
    for (int i = 0; i < rounds + rounds / 10; ++i) {
        const bool warm_up = i < rounds / 10;
        const double r = raw_exchange(frame_bytes, reply_size);

        auto start = Clock::now();
        must(exchange(io, request::GetStatus{}), "request");
        const double b = micros_since(start);

        start = Clock::now();
        // The dispatcher answers through a callback, and the promise turns that into a blocking
        // wait. It is made anew each pass because a promise can be set only once.
        std::promise<CommandReply> answer;
        commands.invoke("get_status", "{}",
                        [&answer](CommandReply rep) { answer.set_value(std::move(rep)); });
        const CommandReply rep = answer.get_future().get();
        const double c = micros_since(start);
        if (!rep.ok) {
            std::fprintf(stderr, "get_status: %s\n", rep.text.c_str());
            return 1;
        }
        result_size = rep.text.size();
        if (warm_up) continue;
        raw.push_back(r);
        bare.push_back(b);
        command.push_back(c);
    }
    // The command's own work on one reply, without the exchange: decoding and writing.
    {
        size_t n = 0;
        const std::string reply_body = [&] {
            // One real reply is fetched outside the timing and reused, so the loop below measures
            // no socket work.
            const int fd = connect_unix(kSocket);
            write_frame(fd, body);
            std::string r = read_frame(fd);
            ::close(fd);
            return r;
        }();
        const Response decoded = decode_reply(reply_body);
        // A reference into `decoded`, which must stay alive for as long as the loop writes from
        // it.
        const auto& status = std::get<response::Status>(decoded);
        std::vector<double> decode_us, write_us;
        for (int i = 0; i < 200; ++i) {
            auto start = Clock::now();
            const Response again = decode_reply(reply_body);
            decode_us.push_back(micros_since(start));
            start = Clock::now();
            // The update verdict is worked out inside the timed span, so its cost counts as part
            // of writing the result.
            n += gui_status_json(status,
                                 decide_update_verdict(status.health.daemon_version,
                                                       status.health.install_kind, app_env()),
                                 reply_body.size())
                     .size();
            write_us.push_back(micros_since(start));
        }
        std::printf("  decoding the reply    median %8.1f us; writing the result median %8.1f us\n",
                    summarize(decode_us).median, summarize(write_us).median);
    }
    // With 2000 samples the sorted positions taken are 1000 for the median and 1980 for the p99.
    const Summary sr = summarize(raw), sb = summarize(bare), sc = summarize(command);
    std::printf(
        "get_status with 20 active blocks of 250 domains: reply %zu bytes, result %zu "
        "bytes, %d rounds\n",
        reply_size, result_size, rounds);
    std::printf("  raw frame exchange    median %8.1f us   p99 %8.1f us\n", sr.median, sr.p99);
    std::printf("  request (client)      median %8.1f us   p99 %8.1f us\n", sb.median, sb.p99);
    std::printf("  get_status command    median %8.1f us   p99 %8.1f us\n", sc.median, sc.p99);
    // Quotients of the two summaries, not a summary of per-round quotients: 1.100x means the
    // command's median is a tenth above the bare request's.
    std::printf("  command / request     median %.3fx   p99 %.3fx\n", sc.median / sb.median,
                sc.p99 / sb.p99);

    // Dropping the guard lets run() return once its work is done; joining before that would wait
    // forever.
    work.reset();
    for (std::thread& t : workers)
        t.join();
    pool.join();

    // Runs after the workers and the pool have ended, because the memory figures cover the whole
    // process and other threads' allocations would count in them.
    decode_bench(false);
    decode_bench(true);
    return 0;
}
