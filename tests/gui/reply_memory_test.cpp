// The memory a large reply takes to decode, whatever the order of its members and
// whichever form it takes. This executable counts every allocation of its own (operator new is
// replaced below), so the bound holds under the sanitizers as it does in a release build.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>

#include "core/error.hpp"
#include "core/wire.hpp"
#include "gui/commands/reply_decode.hpp"

namespace {

std::atomic<size_t> g_live{0};
std::atomic<size_t> g_peak{0};

// Every block carries its size in front, so that the count follows frees too.
constexpr size_t kHeader = alignof(std::max_align_t);

void* counted_alloc(size_t n) {
    void* raw = std::malloc(n + kHeader);
    if (!raw) throw std::bad_alloc();
    *static_cast<size_t*>(raw) = n;
    const size_t live = g_live.fetch_add(n) + n;
    size_t peak = g_peak.load();
    while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
    }
    return static_cast<char*>(raw) + kHeader;
}

void counted_free(void* p) noexcept {
    if (!p) return;
    void* raw = static_cast<char*>(p) - kHeader;
    g_live.fetch_sub(*static_cast<size_t*>(raw));
    std::free(raw);
}

}  // namespace

void* operator new(size_t n) {
    return counted_alloc(n);
}
void* operator new[](size_t n) {
    return counted_alloc(n);
}
void* operator new(size_t n, const std::nothrow_t&) noexcept {
    try {
        return counted_alloc(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
    try {
        return counted_alloc(n);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept {
    counted_free(p);
}
void operator delete[](void* p) noexcept {
    counted_free(p);
}
void operator delete(void* p, size_t) noexcept {
    counted_free(p);
}
void operator delete[](void* p, size_t) noexcept {
    counted_free(p);
}

namespace wm::gui {
namespace {

// The peak of allocated bytes while `body` is decoded, the result included, beyond what was
// allocated before.
size_t decode_peak(const std::string& body) {
    const size_t before = g_live.load();
    g_peak.store(before);
    {
        try {
            decode_reply(body);
        } catch (const wm::Error& e) {
            ADD_FAILURE() << e.what();
        }
    }
    return g_peak.load() - before;
}

// The bodies are a sixteenth of the frame limit, which keeps the test quick under the sanitizers:
// what decoding holds beside its result is one element at a time, whatever the body's size.
constexpr size_t kBody = MAX_FRAME_LEN / 16;

// `element` repeated, comma-separated, between `open` and `close`, up to the frame limit.
std::string filled(std::string_view open, std::string_view element, std::string_view close) {
    std::string body(open);
    body.reserve(kBody);
    const size_t budget = kBody - close.size();
    while (body.size() + element.size() + 1 <= budget) {
        if (body.size() > open.size()) body += ',';
        body += element;
    }
    return body + std::string(close);
}

// A block of 250 domains.
std::string block() {
    std::string b = R"({"id":1,"name":"Block","domains":[)";
    for (int k = 0; k < 250; ++k)
        b += (k ? ",\"" : "\"") + std::to_string(k) + "-site.example.org\"";
    return b + R"(],"apps":[{"kind":"basename","name":"steam"}],"allowance_secs_per_day":0,)"
               R"("allowance":{"kind":"per_day","secs":600},"lock":"normal"})";
}

TEST(ReplyMemory, ALargeReplyDecodesInAtMostThreeTimesItsSize) {
    const struct {
        const char* form;
        std::string body;
    } cases[] = {
        {"tag first", filled(R"({"result":"blocks","blocks":[)", block(), "]}")},
        {"tag last", filled(R"({"blocks":[)", block(), R"(],"result":"blocks"})")},
        {"array form", filled(R"(["blocks",[)", block(), "]]")},
        {"numbers before the tag", filled(R"({"x":[)", "1", R"(],"result":"ok"})")},
        {"numbers nested after the tag", filled(R"({"result":"ok","x":[[)", "1", "]]}")},
        {"one block of all domains",
         filled(R"({"result":"blocks","blocks":[{"id":1,"name":"B","apps":[],"domains":[)",
                "\"site.example.org\"", "]}]}")},
        {"numbers inside a record",
         filled(R"({"result":"status","active":[],"now_unix":5,"settings":{"x":[)", "1", "]}}")},
        {"numbers inside a tagged value",
         filled(R"({"result":"blocks","blocks":[{"id":1,"name":"B","domains":[],"apps":[],)"
                R"("allowance":{"kind":"per_day","secs":5,"x":[)",
                "1", "]}}]}")},
        {"numbers in the array form",
         filled(R"(["usage_stats",[0,0,0,0],[],[)", "[-1,2,3,4,5,6,7]", "],0,0]")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.form);
        ASSERT_GT(c.body.size(), kBody - 16384);
        const auto t0 = std::chrono::steady_clock::now();
        const size_t peak = decode_peak(c.body);
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count();
        std::printf("%-30s %5.1f MiB: peak %6.1f MiB = %.2fx the body, %.0f ms\n", c.form,
                    c.body.size() / 1048576.0, peak / 1048576.0,
                    static_cast<double>(peak) / static_cast<double>(c.body.size()), ms);
        EXPECT_LE(peak, 3 * c.body.size());
    }
}

}  // namespace
}  // namespace wm::gui
