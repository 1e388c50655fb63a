/*
 * Tests serving in two ways: by exchanging frames with serve_connection over a socket pair, and by
 * calling ClientLimits directly with no socket at all. In the Connection fixture the server end
 * runs on a thread of its own, so a test calls start, talks through send and reply, and calls
 * finish before it reads the log, because only the join shows that the task has written its last
 * line. Tests of the limits hold Admission objects and destroy them at chosen moments to see
 * places and bytes come back. The last two tests run many connections on an io_context of their
 * own and compare the resident memory of the whole process before and after.
 */
#include "daemon/ipc/ipc.hpp"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <atomic>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/wire.hpp"
#include "support/log_capture.hpp"

namespace wm {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Captures the log's warnings and errors for the test's checks.
class CapturedLog : public ::testing::Test {
  protected:
    // The capture is built here and dropped in TearDown, so lines() may be called only between the
    // two.
    void SetUp() override { log_.emplace("warn"); }
    void TearDown() override { log_.reset(); }
    std::vector<std::string> lines() const { return log_->lines(); }

  private:
    std::optional<support::LogCapture> log_;
};

// Runs serve_connection on its own io_context thread for one end of a socket pair; the test
// drives the other end with blocking calls.
class Connection : public CapturedLog {
  protected:
    // Also cleans up after a test that stopped before finish(). Closing the client ends the
    // server's read, and dropping the guard then lets run() return, so the join can succeed. The
    // log capture goes last, once no thread is left that could write to it. After finish() the
    // first and third steps do nothing.
    void TearDown() override {
        if (client_ >= 0) close(client_);
        work_.reset();
        if (thread_.joinable()) thread_.join();
        CapturedLog::TearDown();
    }

    // May be called once per test, since a promise hands out its future only once. The client end
    // is released from asio to become a plain descriptor, which the fixture must then close
    // itself. The start time and the future are set before the thread exists, so they need no
    // lock.
    void start(RequestHandler handler, ConnectionLimits limits = {}) {
        UnixSocket server(io_), client(io_);
        asio::local::connect_pair(server, client);
        client_ = client.release();
        started_ = Clock::now();
        ended_ = ended_promise_.get_future().share();
        // The completion handler runs on the fixture's thread and ignores the exception, so a task
        // that throws counts as ended like any other. It uses `this`, which is why the thread must
        // be joined before the fixture is destroyed.
        asio::co_spawn(io_,
                       serve_connection(std::move(server), std::move(handler), std::move(limits)),
                       [this](std::exception_ptr) { ended_promise_.set_value(Clock::now()); });
        thread_ = std::thread([this] { io_.run(); });
    }

    // How long after its start the connection task ended; none when it still runs after `wait`.
    std::optional<Clock::duration> ended_after(Clock::duration wait) {
        // The future is shared so that a test may ask more than once; get() on a plain future
        // would use it up.
        if (ended_.wait_for(wait) != std::future_status::ready) return std::nullopt;
        return ended_.get() - started_;
    }

    // With MSG_NOSIGNAL a connection the daemon has already closed makes the assertion fail
    // instead of killing the test process with SIGPIPE. The assertion leaves only this helper, not
    // the calling test.
    void send(std::string_view bytes) {
        ASSERT_EQ(::send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }

    // The next reply body, or "<closed>" when the daemon closed the connection instead.
    std::string reply() {
        try {
            return read_frame(client_);
        } catch (const Error& e) {
            // Other errors come back as their text, so a failed comparison shows what went wrong.
            return e.has_kind(ErrorKind::UnexpectedEof) ? "<closed>" : e.message();
        }
    }

    // Waits for the connection task to end.
    void finish() {
        close(client_);
        // Keeps TearDown from closing the same descriptor number a second time, when it might
        // already belong to something else.
        client_ = -1;
        work_.reset();
        // run() returns only when the connection task has ended, so after this join the log is
        // complete.
        thread_.join();
    }

    asio::io_context io_;
    // Keeps run() going after the connection task ends, until finish() or TearDown resets it. It
    // is declared after io_ and so destroyed before it.
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
    std::thread thread_;
    int client_ = -1;
    Clock::time_point started_;
    std::promise<Clock::time_point> ended_promise_;
    std::shared_future<Clock::time_point> ended_;
};

// Puts the decoded method's name in an error reply, so that each reply shows which request it
// answers.
asio::awaitable<Response> echo_method(Request r) {
    co_return response::Error{std::string(method_name(r))};
}

TEST_F(Connection, AnswersBackToBackFramesInOrder) {
    start(echo_method);
    // Both frames go out in one send, so the second can already be waiting while the first is
    // answered.
    send(frame_message(R"({"method":"get_status"})") +
         frame_message(R"({"method":"list_blocks"})"));
    EXPECT_EQ(reply(), R"({"result":"error","message":"get_status"})");
    EXPECT_EQ(reply(), R"({"result":"error","message":"list_blocks"})");
    // A large body keeps its bytes as its buffer moves from the heap to pages of its own.
    send(frame_message(R"({"method":"get_status"})" + std::string(3 << 20, ' ')));
    // The 3 MiB of spaces after the object are JSON white space, so the request still parses;
    // other trailing bytes are refused, as the UnreadableFrame cases show.
    EXPECT_EQ(reply(), R"({"result":"error","message":"get_status"})");
    finish();
    EXPECT_TRUE(lines().empty());  // a client that closes ends the task quietly
}

// One malformed input: `name` becomes the test's suffix and `logged` is a part of the warning it
// must cause.
struct Unreadable {
    std::string name;
    std::string bytes;
    std::string logged;
};

// GoogleTest finds this by argument-dependent lookup and prints the name in place of the raw
// bytes.
void PrintTo(const Unreadable& u, std::ostream* os) {
    *os << u.name;
}

class UnreadableFrame : public Connection, public ::testing::WithParamInterface<Unreadable> {};

TEST_P(UnreadableFrame, ClosesWithoutReplyAndLogsClientError) {
    start(echo_method);
    send(GetParam().bytes);
    // The daemon must close by itself here, as the client's end is still open until finish().
    EXPECT_EQ(reply(), "<closed>");
    finish();
    const auto logged = lines();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("WARN wrenmoored::ipc: client error e="), std::string::npos)
        << logged[0];
    EXPECT_NE(logged[0].find(GetParam().logged), std::string::npos) << logged[0];
    // Two cases carry this word, one as a password and one as a method name. The error text must
    // describe the fault without quoting what the client sent, because it ends up in the log.
    EXPECT_EQ(logged[0].find("hunter2"), std::string::npos) << logged[0];
}

// Strings with NUL bytes are given an explicit length, since a plain literal would end at the
// first one. The TooLarge prefix reads 0x01000001, or 16777217, one more than 16 MiB. In
// TrailingNul the object is 23 bytes long and the 24th is the NUL.
INSTANTIATE_TEST_SUITE_P(
    Frames, UnreadableFrame,
    ::testing::Values(Unreadable{"TooLarge", std::string("\x01\x00\x00\x01", 4), "frame too large"},
                      Unreadable{"Bom", frame_message("\xEF\xBB\xBF{\"method\":\"get_status\"}"),
                                 "expected value"},
                      Unreadable{"TrailingNul",
                                 frame_message(std::string("{\"method\":\"get_status\"}\0", 24)),
                                 "trailing characters"},
                      Unreadable{"TrailingText", frame_message("{\"method\":\"get_status\"}x"),
                                 "trailing characters"},
                      Unreadable{"Empty", frame_message(""), "EOF while parsing a value"},
                      Unreadable{"IllTypedPassword",
                                 frame_message(R"({"method":"unlock","password":["hunter2"]})"),
                                 "invalid type: sequence"},
                      Unreadable{"UnknownMethod", frame_message(R"({"method":"hunter2"})"),
                                 "unknown variant, expected one of"}),
    [](const ::testing::TestParamInfo<Unreadable>& info) { return info.param.name; });

TEST_F(Connection, HalfAFrameThenCloseIsQuiet) {
    start(echo_method);
    // The prefix announces 16 bytes and only 5 follow, 9 in all with the prefix. Closing in the
    // middle of a frame counts as an ordinary departure, not as a client error.
    send(std::string("\x00\x00\x00\x10{\"met", 9));
    finish();
    EXPECT_TRUE(lines().empty());
}

TEST_F(Connection, OversizedReplyBecomesAnErrorAndServingGoesOn) {
    start([](Request r) -> asio::awaitable<Response> {
        if (std::holds_alternative<request::ListBlocks>(r)) {
            response::Blocks big;
            Block b;
            b.name = std::string(1 << 20, 'x');
            // Seventeen names of 1 MiB make a body of more than 17 MiB, over the 16 MiB a frame
            // may have, though each block would fit alone.
            big.blocks.assign(17, b);
            co_return big;
        }
        co_return response::Ok{};
    });
    send(frame_message(R"({"method":"list_blocks"})"));
    EXPECT_EQ(reply(), R"({"result":"error","message":"response too large"})");
    // A second request shows that the failed reply left no stray bytes on the stream, which would
    // have broken the framing of this one.
    send(frame_message(R"({"method":"get_status"})"));
    EXPECT_EQ(reply(), R"({"result":"ok"})");
    finish();
    const auto logged = lines();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(
        logged[0].find("response could not be framed; sending error instead e=frame too large"),
        std::string::npos);
}

// ---- Limits ----------------------------------------------------------------------------

size_t lines_with(const std::vector<std::string>& lines, std::string_view text) {
    // Counts matching lines, not matches: a line that holds the text twice counts once.
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find(text) != std::string::npos;
    });
}

using Limits = CapturedLog;

TEST_F(Limits, ConnectionsAreCappedPerUserAndInAllAndPlacesComeBack) {
    auto limits = ClientLimits::create({.connections_per_user = 2,
                                        .connections_in_all = 3,
                                        .unfinished_frame_bytes = 100,
                                        .root_reserve = 0});
    // Admissions sit in optionals so that reset() can give a place back at a chosen moment.
    std::optional<ClientLimits::Admission> first = limits->admit(1000);
    std::optional<ClientLimits::Admission> second = limits->admit(1000);
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(limits->admit(1000)) << "the user's third";
    EXPECT_FALSE(limits->admit(1000));
    std::optional<ClientLimits::Admission> other = limits->admit(1001);
    ASSERT_TRUE(other);
    // None of the three open connections is marked idle, so there is none to close for the
    // newcomer and he is refused.
    EXPECT_FALSE(limits->admit(1002)) << "a fourth in all, from a user with none open";
    EXPECT_EQ(limits->open_connections(), 3u);

    first.reset();
    // This admission is a temporary that dies at the end of the statement, so its place is free
    // again for user 1000 on the next line.
    EXPECT_TRUE(limits->admit(1002)) << "a place given back is free for anyone";
    std::optional<ClientLimits::Admission> again = limits->admit(1000);
    EXPECT_TRUE(again);
    EXPECT_FALSE(limits->admit(1000));
    again.reset();
    second.reset();
    other.reset();
    EXPECT_EQ(limits->open_connections(), 0u);

    // Each limit's first refusal is logged, the rest of the minute only counted.
    const auto logged = lines();
    EXPECT_EQ(lines_with(logged, "too many connections from one user"), 1u);
    EXPECT_EQ(lines_with(logged, "uid=1000 cap=2 refused=1"), 1u);
    EXPECT_EQ(
        lines_with(
            logged,
            "WARN wrenmoored::ipc: too many connections \u2014 closing new ones cap=3 refused=1"),
        1u);
    EXPECT_EQ(logged.size(), 2u);
}

TEST_F(Limits, RootHasPlacesNoMemberCanTake) {
    // Of four places two are kept for root, which leaves two for all other users together.
    auto limits = ClientLimits::create(
        {.connections_per_user = 2, .connections_in_all = 4, .root_reserve = 2});
    std::vector<ClientLimits::Admission> held;
    for (uid_t uid : {1000, 1000, 1001, 1001}) {
        auto a = limits->admit(uid);
        // Only user 1001 may be refused here. The count after the loop then shows that he was
        // refused both times, although he held nothing and was under his own cap.
        ASSERT_TRUE(a || uid == 1001) << uid;
        if (a) held.push_back(std::move(*a));
    }
    EXPECT_EQ(held.size(), 2u) << "the members' share is the two places beside root's";
    EXPECT_FALSE(limits->admit(1002));
    auto root = limits->admit(0), root_again = limits->admit(0);
    EXPECT_TRUE(root && root_again);
    EXPECT_FALSE(limits->admit(0)) << "root's own cap";
}

// A connection closed for room, as the connection task is told of it.
struct Closed {
    int times = 0;
    // The callback keeps the address of this object, so it must not move once armed.
    void arm(ClientLimits::Admission& a) {
        a.on_close_for_room([this] { ++times; });
    }
};

TEST_F(Limits, AFullSocketClosesTheLongestIdleOfTheUserHoldingTheMost) {
    auto limits = ClientLimits::create(
        {.connections_per_user = 3, .connections_in_all = 4, .root_reserve = 0});
    std::vector<ClientLimits::Admission> a;
    for (uid_t uid : {1000, 1000, 1000, 1001})
        a.push_back(*limits->admit(uid));
    // Sized in full before arming, because a vector that grew later would move its elements away
    // from their callbacks.
    std::vector<Closed> closed(4);
    for (size_t i = 0; i < a.size(); ++i)
        closed[i].arm(a[i]);
    a[1].set_idle(true);
    // Puts a measurable gap between the two idle times, so that which connection has been idle
    // longest is not left to the clock's resolution. a[2] is never marked idle and stands for a
    // busy one.
    std::this_thread::sleep_for(2ms);
    a[0].set_idle(true);  // idle for less time than a[1]
    a[3].set_idle(true);

    // A user with none: the one holding three gives up his longest-idle connection.
    auto newcomer = limits->admit(1002);
    ASSERT_TRUE(newcomer);
    EXPECT_EQ(closed[1].times, 1);
    EXPECT_EQ(closed[0].times + closed[2].times + closed[3].times, 0);
    EXPECT_FALSE(a[1].hold(1)) << "a connection closed for room takes nothing more";
    // The place changes hands at once: a[1] no longer counts although its Admission object still
    // exists.
    EXPECT_EQ(limits->open_connections(), 4u);

    // Next the one still holding the most (two), though a[3] has been idle as long.
    auto second = limits->admit(1003);
    ASSERT_TRUE(second);
    EXPECT_EQ(closed[0].times, 1);
    // All hold one now: a user with none still gets in, in place of the only idle one.
    auto third = limits->admit(1004);
    ASSERT_TRUE(third);
    EXPECT_EQ(closed[3].times, 1);
    // Busy connections (a[2], the newcomers) are never closed, nor for a user holding as many.
    EXPECT_FALSE(limits->admit(1001));
    EXPECT_EQ(closed[2].times, 0);
    second->set_idle(true);
    // There is an idle connection this time, but user 1004 already holds one, the same number as
    // its owner, so closing it would only swap one user's place for another's.
    EXPECT_FALSE(limits->admit(1004)) << "holding as many as the others";

    a.clear();  // closed ones leave without counting twice
    // Of the four in `a` only a[2] still counted, so the total falls from four to three.
    EXPECT_EQ(limits->open_connections(), 3u);
    const auto logged = lines();
    EXPECT_EQ(lines_with(logged,
                         "closing the longest-idle one of the user holding the most "
                         "uid=1000 cap=4 closed=1"),
              1u);
}

TEST_F(Limits, UnfinishedFramesShareOneRoomAndEachUserAQuarter) {
    auto limits = ClientLimits::create(
        {.unfinished_frame_bytes = 100, .unfinished_frame_bytes_per_user = 25});
    std::optional<ClientLimits::Admission> a = limits->admit(1000), a2 = limits->admit(1000),
                                           b = limits->admit(1001), c = limits->admit(1002),
                                           d = limits->admit(1003), e = limits->admit(1004);
    EXPECT_TRUE(a->hold(20));
    EXPECT_TRUE(a2->hold(5));
    // hold() adds to what is already held. The user's 20 and 5 make 25, his whole share, so one
    // byte more on either connection is too many.
    EXPECT_FALSE(a2->hold(1)) << "the user's share is spent over his connections";
    // Added to the 25 bytes held, this would wrap round to 24 and look as if it fitted.
    EXPECT_FALSE(a->hold(size_t(-1)));  // no wrap-around
    EXPECT_TRUE(b->hold(25));
    EXPECT_TRUE(c->hold(25));
    EXPECT_TRUE(d->hold(25));
    EXPECT_FALSE(e->hold(1)) << "the room is full";
    a->release();
    // The release of 20 brought the total down to 80, so this fills the room exactly to 100 again.
    EXPECT_TRUE(e->hold(20));
    EXPECT_EQ(limits->held_bytes(), 100u);
    b.reset();  // a connection that goes gives back what its frame held
    EXPECT_EQ(limits->held_bytes(), 75u);
    const auto logged = lines();
    // There were three refusals but there are two lines, since the second refusal of user 1000 is
    // only counted.
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(lines_with(logged, "unfinished frames of one user hold too much memory"), 1u);
    EXPECT_EQ(lines_with(logged, "uid=1000 cap_bytes=25 closed=1"), 1u);
    EXPECT_EQ(lines_with(logged, "unfinished frames hold too much memory"), 1u);
    EXPECT_EQ(lines_with(logged, "cap_bytes=100 closed=1"), 1u);
}

TEST_F(Limits, RepliesWaitingDrawOnTheUsersBudgetAndTheMembers) {
    auto limits = ClientLimits::create({.reply_bytes_per_user = 10, .reply_bytes_in_all = 15});
    std::optional<ClientLimits::Admission> a = limits->admit(1000), a2 = limits->admit(1000),
                                           b = limits->admit(1001), root = limits->admit(0);
    EXPECT_TRUE(a->hold_reply(10));
    EXPECT_FALSE(a2->hold_reply(1));
    EXPECT_TRUE(b->hold_reply(5));
    // This user would be at 6 of his own 10, so it is the shared 15 that stops him.
    EXPECT_FALSE(b->hold_reply(1)) << "the members' budget is spent";
    EXPECT_TRUE(root->hold_reply(10)) << "root's replies count only against its own";
    a->release_reply();
    EXPECT_TRUE(a2->hold_reply(10));
    // a2's 10, b's 5 and root's 10: the figure includes root's replies although the members'
    // budget does not.
    EXPECT_EQ(limits->held_reply_bytes(), 25u);
    a2.reset();
    EXPECT_EQ(limits->held_reply_bytes(), 15u);
    const auto logged = lines();
    // Both kinds of refusal share one message, which therefore names both caps, and only the first
    // is written.
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("replies waiting for slow readers hold too much memory"),
              std::string::npos);
    EXPECT_NE(logged[0].find("uid=1000 user_cap_bytes=10 cap_bytes=15 closed=1"), std::string::npos)
        << logged[0];
}

// The time limits are shortened here, the frame's well below the silence's, so that which one
// closed a connection shows in when it closed.
constexpr auto kFrameTime = 300ms;
constexpr auto kIdleTime = 1500ms;

// One way for a connection to reach a limit. It must end no sooner than `at_least` and sooner than
// `before`, both counted from the fixture's start time.
struct Ending {
    std::string name;
    std::string bytes;  // what the client sends; it then reads nothing
    Clock::duration at_least, before;
    std::string logged;  // the one warning expected, if any
};

void PrintTo(const Ending& e, std::ostream* os) {
    *os << e.name;
}

class LimitedConnection : public Connection, public ::testing::WithParamInterface<Ending> {
  protected:
    // The reply budget of 6 MiB lies between the two sizes large_list sends, so one is held and
    // the other refused. The 64 KiB for unfinished frames is less than the 100 KiB that
    // MoreThanTheRoom sends.
    std::shared_ptr<ClientLimits> limits_ =
        ClientLimits::create({.unfinished_frame_bytes = 64 << 10, .reply_bytes_per_user = 6 << 20});
};

// Answers list_blocks with a reply of 4 MiB, far more than a socket buffers, and list_schedules
// with one of 8 MiB, over the fixture's reply budget.
asio::awaitable<Response> large_list(Request r) {
    const bool blocks = std::holds_alternative<request::ListBlocks>(r);
    if (!blocks && !std::holds_alternative<request::ListSchedules>(r)) co_return response::Ok{};
    response::Blocks reply;
    Block b;
    // Both sizes are below the 16 MiB frame limit, so neither reply is replaced by the "response
    // too large" error.
    b.name = std::string(blocks ? 4 << 20 : 8 << 20, 'x');
    reply.blocks.push_back(b);
    co_return reply;
}

TEST_P(LimitedConnection, EndsAtItsLimit) {
    start(large_list,
          ConnectionLimits{
              .frame_time = kFrameTime, .idle_time = kIdleTime, .admission = limits_->admit(1000)});
    if (!GetParam().bytes.empty()) send(GetParam().bytes);
    // finish() is not used, because it would close the client, and the connection has to end by
    // its limit while the client is still there.
    const std::optional<Clock::duration> ended = ended_after(kIdleTime + 5s);
    ASSERT_TRUE(ended) << "the connection is still open";
    EXPECT_GE(*ended, GetParam().at_least);
    EXPECT_LT(*ended, GetParam().before);
    // The admission was moved into the task, so zeros here show that the task gave back its place
    // and its bytes when it ended.
    EXPECT_EQ(limits_->open_connections(), 0u);
    EXPECT_EQ(limits_->held_bytes(), 0u);
    EXPECT_EQ(limits_->held_reply_bytes(), 0u);
    const auto logged = lines();
    if (GetParam().logged.empty()) {
        EXPECT_TRUE(logged.empty());
    } else {
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_NE(logged[0].find(GetParam().logged), std::string::npos) << logged[0];
    }
}

// Where `before` is kIdleTime, the end came too early to be the silence limit's doing. Two bytes
// of a prefix are enough to start the frame's time, and writing a reply nobody reads runs under
// the same time. HalfABody announces 32 bytes and sends 10. A silent client is closed without a
// warning.
INSTANTIATE_TEST_SUITE_P(
    Limits, LimitedConnection,
    ::testing::Values(Ending{"Silent", "", kIdleTime, kIdleTime + 3s, ""},
                      Ending{"HalfAPrefix", std::string("\x00\x00", 2), kFrameTime, kIdleTime,
                             "frame not complete within its time limit \u2014 connection closed "
                             "limit_ms=300 closed=1"},
                      Ending{"HalfABody", std::string("\x00\x00\x00\x20{\"method\":", 14),
                             kFrameTime, kIdleTime, "frame not complete within its time limit"},
                      Ending{"ReplyNeverRead", frame_message(R"({"method":"list_blocks"})"),
                             kFrameTime, kIdleTime, "frame not complete within its time limit"},
                      Ending{"ReplyOverTheBudget", frame_message(R"({"method":"list_schedules"})"),
                             0s, kIdleTime,
                             "replies waiting for slow readers hold too much memory"},
                      Ending{"MoreThanTheRoom",
                             frame_message(std::string(1 << 20, ' ')).substr(0, 100 << 10), 0s,
                             kFrameTime, "unfinished frames hold too much memory"}),
    [](const ::testing::TestParamInfo<Ending>& info) { return info.param.name; });

TEST_F(Connection, AClientThatKeepsTalkingIsServedPastTheLimits) {
    start(echo_method, ConnectionLimits{.frame_time = kFrameTime, .idle_time = kFrameTime * 2});
    // Four rounds with 300 ms pauses last at least 1200 ms, twice the idle time of 600 ms, so the
    // connection survives only if each request starts that time afresh.
    for (int i = 0; i < 4; ++i) {
        send(frame_message(R"({"method":"get_status"})"));
        EXPECT_EQ(reply(), R"({"result":"error","message":"get_status"})");
        std::this_thread::sleep_for(kFrameTime);
    }
    // A frame may arrive in pieces, as long as the last comes in time.
    const std::string request = frame_message(R"({"method":"list_blocks"})");
    // Six bytes are the whole prefix and two bytes of the body; the pause of 150 ms is half of
    // what the frame is allowed.
    send(request.substr(0, 6));
    std::this_thread::sleep_for(kFrameTime / 2);
    send(request.substr(6));
    EXPECT_EQ(reply(), R"({"result":"error","message":"list_blocks"})");
    // A wait of zero only asks whether the task has ended; it must still be running.
    EXPECT_FALSE(ended_after(0s));
    finish();
    EXPECT_TRUE(lines().empty());
}

// Reads the file word by word until the resident size, which the kernel gives in KiB. Returns 0 if
// there is no such entry.
long resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            long kib;
            status >> kib;
            return kib;
        }
    }
    return 0;
}

// Many connections that announce the largest frame and then send nothing must not pin memory.
TEST(ConnectionMemory, AnnouncedFramesPinNoMemory) {
    constexpr int kConnections = 500;
    const support::LogCapture quiet;
    asio::io_context io;
    std::vector<int> clients, servers;
    const long before = resident_kib();
    for (int i = 0; i < kConnections; ++i) {
        UnixSocket server(io), client(io);
        asio::local::connect_pair(server, client);
        const auto prefix = encode_frame_length(MAX_FRAME_LEN);
        ASSERT_EQ(::send(client.native_handle(), prefix.data(), 4, 0), 4);
        clients.push_back(client.release());
        // Noted before the socket is moved into the task. The number stays valid while the task
        // holds the socket, and it is used only to ask for unread bytes, never to close.
        servers.push_back(server.native_handle());
        asio::co_spawn(io, serve_connection(std::move(server), echo_method), asio::detached);
    }
    // Every connection has read its length prefix and waits for the body.
    const auto unread = [&] {
        int total = 0;
        for (int fd : servers) {
            int pending = 0;
            // FIONREAD gives the bytes still waiting in the socket. A descriptor that cannot be
            // asked adds nothing to the total.
            if (::ioctl(fd, FIONREAD, &pending) == 0) total += pending;
        }
        return total;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // No thread runs this io_context, so the tasks advance only inside run_for. The loop goes on
    // until all 2000 prefix bytes are read or ten seconds have passed.
    do
        io.run_for(std::chrono::milliseconds(50));
    while (unread() > 0 && std::chrono::steady_clock::now() < deadline);
    ASSERT_EQ(unread(), 0) << "the connections did not read their prefixes";
    const long grown_kib = resident_kib() - before;
    RecordProperty("rss_growth_kib", static_cast<int>(grown_kib));
    // Room for the announced bodies would come to about 8000 MiB; the bound of 8 MiB leaves some
    // 16 KiB for each of the 500 connections.
    EXPECT_LT(grown_kib, 8 * 1024) << "resident memory grew by " << grown_kib << " KiB";
    for (int fd : clients)
        close(fd);
    // Lets the tasks see their clients go and end before the io_context is destroyed.
    io.run_for(std::chrono::milliseconds(300));
}

// Frames dropped half-way give their memory back to the system, not only to the heap (which
// would keep it resident for good).
TEST(ConnectionMemory, DroppedFramesGiveTheirMemoryBack) {
    constexpr int kConnections = 6;
    constexpr size_t kSent = 12 << 20;  // of the 16 MiB each announces
    const support::LogCapture quiet;
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    // Atomic because the runner thread counts it down while the test's thread polls it.
    std::atomic<int> running = kConnections;
    std::vector<int> clients;
    // Built once and before the first measurement, so that the test's own 12 MiB buffer does not
    // count as growth.
    const std::string bytes = [&] {
        const auto prefix = encode_frame_length(MAX_FRAME_LEN);
        return std::string(prefix.begin(), prefix.end()) + std::string(kSent, ' ');
    }();
    const long before = resident_kib();
    for (int i = 0; i < kConnections; ++i) {
        UnixSocket server(io), client(io);
        asio::local::connect_pair(server, client);
        clients.push_back(client.release());
        asio::co_spawn(io, serve_connection(std::move(server), echo_method),
                       [&](std::exception_ptr) { --running; });
    }
    // The reading needs a thread of its own: the blocking sends below are far larger than a socket
    // buffers and would otherwise wait for ever.
    std::thread runner([&] { io.run(); });
    for (int fd : clients)
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    const long held_kib = resident_kib() - before;
    // At least half of the 72 MiB sent, 36864 KiB, must be resident at this point. Without this
    // check a small figure at the end would prove nothing.
    EXPECT_GT(held_kib, long{kConnections} * (kSent >> 10) / 2) << "the frames were not held";

    for (int fd : clients)
        close(fd);
    const auto deadline = Clock::now() + 10s;
    // Memory is measured again only after every task has ended, since a running one may still hold
    // its frame.
    while (running > 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    work.reset();
    runner.join();
    // Checked after the join, because leaving the test with the thread still joinable would
    // terminate the process.
    ASSERT_EQ(running, 0);
    const long kept_kib = resident_kib() - before;
    RecordProperty("rss_held_kib", static_cast<int>(held_kib));
    RecordProperty("rss_kept_kib", static_cast<int>(kept_kib));
    EXPECT_LT(kept_kib, 8 * 1024) << "of " << held_kib << " KiB held, " << kept_kib
                                  << " KiB stayed resident";
}

}  // namespace
}  // namespace wm
