/*
 * Pins the messages between client and daemon at two levels. `deserialize_request`,
 * `serialize_request` and `serialize_response` turn JSON bodies into typed messages or back, and
 * their tests need no connection. Below them, a frame puts a four-byte length before the body, and
 * the `Frames` tests send such bytes through a local socket pair. Errors in a request must not
 * repeat what it contained, since it may hold a password.
 */
#include "core/protocol.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "core/error.hpp"
#include "core/wire.hpp"

namespace wm {
namespace {

std::string request_error(std::string_view body) {
    try {
        deserialize_request(body);
        return "";
    } catch (const Error& e) {
        return e.message();
    }
}

TEST(Request, ReadsTagAnywhereSkipsUnknownKeysAndTakesNullAsNone) {
    // The tag comes after the field it governs, so the reader has to find `method` before it can
    // interpret the rest.
    auto del =
        std::get<request::DeleteBlock>(deserialize_request(R"({"id":4,"method":"delete_block"})"));
    EXPECT_EQ(del.id, 4u);
    auto start = std::get<request::StartBlock>(deserialize_request(
        R"({"method":"start_block","id":1,"duration_secs":3600,"note":[1,{"a":null}]})"));
    EXPECT_EQ(start.duration_secs, 3600u);
    EXPECT_FALSE(std::get<request::TakeBreak>(
                     deserialize_request(R"({"method":"take_break","block_id":2,"secs":300})"))
                     .challenge);
    EXPECT_FALSE(std::get<request::TakeBreak>(
                     deserialize_request(
                         R"({"method":"take_break","block_id":2,"secs":300,"challenge":null})"))
                     .challenge);
    // An empty challenge is a given value, unlike an absent or null one, so the two must not be
    // merged.
    EXPECT_EQ(std::get<request::TakeBreak>(
                  deserialize_request(
                      R"({"method":"take_break","block_id":2,"secs":300,"challenge":""})"))
                  .challenge,
              std::optional<std::string>(""));
    // `old` is null and `new` is absent; both read as no value.
    auto pw = std::get<request::SetPassword>(
        deserialize_request(R"({"method":"set_password","old":null})"));
    EXPECT_FALSE(pw.old_password || pw.new_password);
    EXPECT_TRUE(std::holds_alternative<request::GetStatus>(
        deserialize_request(R"({"method":"get_status","id":9})")));
    EXPECT_EQ(
        std::get<request::StartPomodoro>(
            deserialize_request(
                R"({"method":"start_pomodoro","block_id":1,"focus_secs":1,"break_secs":1,"cycles":4294967295})"))
            .cycles,
        4294967295u);
    EXPECT_EQ(std::get<request::DeleteBlock>(
                  deserialize_request(R"({"method":"delete_block","id":18446744073709551615})"))
                  .id,
              UINT64_MAX);
    // In array form the tag comes first and the fields follow by position.
    auto arr = std::get<request::StartBlock>(deserialize_request(R"(["start_block",7,600])"));
    EXPECT_EQ(arr.id, 7u);
    EXPECT_EQ(arr.duration_secs, 600u);
    EXPECT_TRUE(std::holds_alternative<request::ListBlocks>(
        deserialize_request("{\"method\":\"list_blocks\"} \n")));
}

TEST(Request, Refusals) {
    // The outer object is one level itself, so 126 arrays inside it reach the limit of 127 and one
    // more exceeds it. The limit holds even under a key that is otherwise skipped.
    const std::string deep_ok =
        R"({"method":"list_blocks","x":)" + std::string(126, '[') + std::string(126, ']') + "}";
    const std::string deep_bad =
        R"({"method":"list_blocks","x":)" + std::string(127, '[') + std::string(127, ']') + "}";
    EXPECT_EQ(request_error(deep_ok), "");
    EXPECT_NE(request_error(deep_bad).find("recursion limit exceeded"), std::string::npos);

    struct Case {
        const char* body;
        const char* starts;
    };
    // Each entry gives only the start of the message, because more text such as the position may
    // follow. The found values are missing from these messages: a wrong id gives `invalid type:
    // string` and not the string. With several fields absent, the first in order is named, here
    // `id` before `duration_secs`.
    const Case cases[] = {
        {R"({"method":"start_block","id":1})", "missing field `duration_secs`"},
        {R"({"method":"start_block"})", "missing field `id`"},
        {R"({"method":"delete_block","id":1,"id":2})", "duplicate field `id`"},
        {R"({"method":"get_status","method":"get_status"})", "duplicate field `method`"},
        {"{}", "missing field `method`"},
        {"[]", "missing field `method`"},
        {R"({"method":"Get_Status"})",
         "unknown variant, expected one of `add_block`, `update_block`"},
        {R"({"method":3})", "invalid type: integer, expected variant identifier"},
        {R"({"method":"delete_block","id":-1})", "invalid value: integer, expected u64"},
        {R"({"method":"delete_block","id":1.0})", "invalid type: floating point, expected u64"},
        {R"({"method":"delete_block","id":1e3})", "invalid type: floating point, expected u64"},
        {R"({"method":"delete_block","id":"1"})", "invalid type: string, expected u64"},
        {R"({"method":"delete_block","id":null})", "invalid type: null, expected u64"},
        {R"({"method":"start_pomodoro","block_id":1,"focus_secs":1,"break_secs":1,"cycles":4294967296})",
         "invalid value: integer, expected u32"},
        {R"({"method":"unlock","password":null})", "invalid type: null, expected a string"},
        {R"(["take_break",2,300])",
         "invalid length 2, expected struct variant Request::TakeBreak with 3 elements"},
        {R"(["start_block",7,600,1])", "invalid length 3, expected 2 elements in sequence"},
        {R"(["list_blocks",1])", "invalid length 1, expected 0 elements in sequence"},
        {R"("get_status")", "invalid type: string, expected internally tagged enum Request"},
        {"{\"method\":\"get_status\"}x", "trailing characters"},
        {"", "EOF while parsing a value"},
        {"  ", "EOF while parsing a value"},
        {"\xEF\xBB\xBF{\"method\":\"get_status\"}", "expected value"},
    };
    for (const auto& c : cases) {
        const std::string e = request_error(c.body);
        EXPECT_EQ(e.substr(0, std::string_view(c.starts).size()), c.starts)
            << c.body << " -> " << e;
    }
    // This case stays out of the table because its NUL would be lost in a C string. The JSON is 23
    // bytes long, so a length of 24 includes the NUL.
    EXPECT_NE(
        request_error(std::string("{\"method\":\"get_status\"}\0", 24)).find("trailing characters"),
        std::string::npos);
}

TEST(Request, ReadingErrorsNeverQuoteTheBody) {
    // The planted words appear as a value of the wrong type, inside an array, as an unknown method
    // and in a valid field beside a faulty one.
    for (const char* body :
         {R"({"method":"unlock","password":12345})",
          R"({"method":"unlock","password":["hunter2"]})", R"({"method":"hunter2"})",
          R"({"method":"take_break","block_id":"hunter2","secs":1})",
          R"({"method":"set_password","old":"hunter2","new":7})"}) {
        const std::string e = request_error(body);
        // If a body were accepted, the message would be empty and the two searches below would
        // pass without proving anything.
        EXPECT_NE(e, "");
        EXPECT_EQ(e.find("hunter2"), std::string::npos) << e;
        EXPECT_EQ(e.find("12345"), std::string::npos) << e;
    }
}

TEST(Request, SerializesEveryFieldInOrder) {
    EXPECT_EQ(serialize_request(request::ListBlocks{}), R"({"method":"list_blocks"})");
    EXPECT_EQ(serialize_request(request::StartBlock{1, 3600}),
              R"({"method":"start_block","id":1,"duration_secs":3600})");
    // A missing optional is written as null and not left out. The reader treats both alike.
    EXPECT_EQ(serialize_request(request::TakeBreak{3, 300, std::nullopt}),
              R"({"method":"take_break","block_id":3,"secs":300,"challenge":null})");
    EXPECT_EQ(
        serialize_request(request::StartPomodoro{3, 1500, 300, 4}),
        R"({"method":"start_pomodoro","block_id":3,"focus_secs":1500,"break_secs":300,"cycles":4})");
    EXPECT_EQ(
        serialize_request(request::SetSettings{{true, false}}),
        R"({"method":"set_settings","settings":{"notifications":true,"instant_breaks":false}})");
    EXPECT_EQ(
        serialize_request(request::AddBlock{
            Block{0, "Work", {"reddit.com"}, {}, 0, std::nullopt, LockMode::Normal}}),
        R"({"method":"add_block","block":{"id":0,"name":"Work","domains":["reddit.com"],"apps":[],"allowance_secs_per_day":0,"allowance":null,"lock":"normal"}})");
    // The JSON keys are `old` and `new`, although the struct's members are called `old_password`
    // and `new_password`.
    EXPECT_EQ(serialize_request(request::SetPassword{"a\"b", std::nullopt}),
              R"({"method":"set_password","old":"a\"b","new":null})");
    // What the client writes, the daemon reads back.
    const Request r = request::UpdateSchedule{{3, "Work", 1, 62, 540, 480, true}};
    EXPECT_EQ(std::get<request::UpdateSchedule>(deserialize_request(serialize_request(r))).schedule,
              std::get<request::UpdateSchedule>(r).schedule);
}

TEST(Response, BodiesInDeclarationOrder) {
    auto body = [](const Response& r) { return serialize_response(r); };
    EXPECT_EQ(body(response::Ok{}), R"({"result":"ok"})");
    EXPECT_EQ(body(response::Added{5}), R"({"result":"added","id":5})");
    EXPECT_EQ(body(response::Error{"a \"q\" \\ \u2014"}),
              R"({"result":"error","message":"a \"q\" \\ )"
              "\u2014"
              R"("})");
    EXPECT_EQ(body(response::BreakChallenge{"abc"}),
              R"({"result":"break_challenge","text":"abc"})");
    response::Status status;
    status.health.daemon_version = "0.6.1";
    const std::string s = body(status);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test. The rest of the health report is left open.
    EXPECT_EQ(
        s.rfind(
            R"({"result":"status","active":[],"now_unix":0,"password_set":false,"unlocked":false,"allowance_used":[],"allowance":[],"pomodoro":null,"settings":{"notifications":true,"instant_breaks":true},"instant_breaks_degraded":false,"health":{"daemon_version":"0.6.1",)",
            0),
        0u)
        << s;
    response::UsageStats stats;
    stats.current_streak = 2;
    EXPECT_EQ(
        body(stats),
        R"({"result":"usage_stats","totals":{"focus_secs":0,"sessions":0,"app_kills":0,"breaks_refused":0},"sessions":[],"days":[],"current_streak":2,"longest_streak":0})");
}

// Gives each test a fresh pair of connected stream sockets. Bytes written to `fds_[0]` are read
// from `fds_[1]`, so the framing code works on real descriptors.
class Frames : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0);
    }
    void TearDown() override {
        for (int fd : fds_)
            if (fd >= 0) close(fd);
    }
    void send_raw(std::string_view bytes) {
        // The write must take all the bytes at once, which suits the few bytes sent this way. A
        // very large frame could block, since the same thread does the reading afterwards.
        ASSERT_EQ(write(fds_[0], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    void close_writer() {
        close(fds_[0]);
        // Marks the descriptor as closed so that `TearDown` does not close it again.
        fds_[0] = -1;
    }
    int fds_[2] = {-1, -1};
};

// Returns the kind of the first error in the chain. When nothing is thrown the result is `Other`,
// which the tests here do not expect, so a missing failure is noticed.
ErrorKind failure_kind(const std::function<void()>& f, std::string* message = nullptr) {
    try {
        f();
    } catch (const Error& e) {
        if (message) *message = e.message();
        return e.chain().front().kind;
    }
    return ErrorKind::Other;
}

TEST_F(Frames, LengthLimitAndEarlyEnds) {
    std::string message;
    // The length is sent high byte first: 0x01000001 is 16777216 + 1. No body follows, so the
    // reader has to refuse on the length alone; waiting for the body would hang the test.
    send_raw(std::string("\x01\x00\x00\x01", 4));  // 16777217
    EXPECT_EQ(failure_kind([&] { read_frame(fds_[1]); }, &message), ErrorKind::InvalidData);
    EXPECT_EQ(message, "frame too large");

    // The refused length has already been consumed, so these two bytes start a new header. Closing
    // the writer cuts it off halfway, which must count as an early end and not as bad data.
    send_raw(std::string("\x00\x00", 2));
    close_writer();
    EXPECT_EQ(failure_kind([&] { read_frame(fds_[1]); }, &message), ErrorKind::UnexpectedEof);
    EXPECT_EQ(message, "early eof");
}

TEST_F(Frames, ExactlyTheLimitIsAccepted) {
    const std::string body(MAX_FRAME_LEN, ' ');
    // The body may be larger than the socket's buffer, so the write can block until the other end
    // reads. Writing and reading in one thread could then wait forever.
    std::thread writer([&] { write_frame(fds_[0], body); });
    EXPECT_EQ(read_frame(fds_[1]).size(), MAX_FRAME_LEN);
    writer.join();
    // The limit is also enforced on the sending side, where one byte more is refused before
    // anything reaches a socket.
    EXPECT_EQ(failure_kind([&] { frame_message(std::string(MAX_FRAME_LEN + 1, ' ')); }),
              ErrorKind::InvalidData);
}

TEST_F(Frames, BodyErrorsAreInvalidData) {
    send_raw(frame_message(R"({"method":"nope"})"));
    EXPECT_EQ(failure_kind([&] { read_request_message(fds_[1]); }), ErrorKind::InvalidData);
    // A frame of length zero is a complete frame with an empty body. The parser's end-of-input
    // error therefore comes out as invalid data and not as an early end of the stream.
    send_raw(frame_message(""));
    EXPECT_EQ(failure_kind([&] { read_request_message(fds_[1]); }), ErrorKind::InvalidData);
    // Both bad bodies were consumed in full, so the stream is still aligned on a frame boundary
    // and a proper request can follow on the same connection.
    write_request_message(fds_[0], request::GetStatus{});
    EXPECT_TRUE(std::holds_alternative<request::GetStatus>(read_request_message(fds_[1])));
}

}  // namespace
}  // namespace wm
