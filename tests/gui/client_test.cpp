#include "gui/commands/client.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "gui/fake_daemon.hpp"

namespace wm::gui {
namespace {

using testing::FakeDaemon;
using testing::ScratchDir;

const std::string kNotRunning =
    "The Wrenmoore daemon is not running.\nStart it: sudo systemctl start wrenmoored\nNot "
    "installed yet? From the repo: sudo ./packaging/install.sh";
const std::string kNotAllowed =
    "Your user is not allowed to talk to the Wrenmoore daemon.\nFix: sudo usermod -aG wrenmoore "
    "$USER\nthen log out and back in \u2014 the new group needs a fresh login.";

RequestResult exchange(Request req, const std::string& path) {
    asio::io_context io;
    auto done = asio::co_spawn(io, request(std::move(req), path), asio::use_future);
    io.run();
    return done.get();
}

class Client : public ::testing::Test {
  protected:
    std::string socket_path() const { return dir_.path() / "sock"; }
    ScratchDir dir_;
};

TEST_F(Client, ConnectFailuresCarryTheRemedy) {
    const std::string path = socket_path();
    RequestResult r = exchange(request::GetStatus{}, path);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error,
              kNotRunning + "\n(connect " + path + ": No such file or directory (os error 2))");

    {
        // A socket file nobody listens on any more.
        FakeDaemon gone(path);
    }
    r = exchange(request::GetStatus{}, path);
    EXPECT_EQ(r.error, kNotRunning + "\n(connect " + path + ": Connection refused (os error 111))");

    r = exchange(request::GetStatus{}, std::string(200, 'x'));
    EXPECT_EQ(r.error.rfind("Could not reach the Wrenmoore daemon.\n(connect xxx", 0), 0u)
        << r.error;
    EXPECT_NE(r.error.find(": File name too long (os error 36))"), std::string::npos) << r.error;
}

TEST_F(Client, ASocketTheUserMayNotOpenSaysHowToJoinTheGroup) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to nobody";
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    const std::string path = socket_path();
    FakeDaemon daemon(path);
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);

    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipe_fds[0]);
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        const RequestResult r = exchange(request::GetStatus{}, path);
        const ssize_t n = write(pipe_fds[1], r.error.data(), r.error.size());
        _exit(n == static_cast<ssize_t>(r.error.size()) ? 0 : 4);
    }
    close(pipe_fds[1]);
    std::string text;
    char buf[512];
    for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<size_t>(n));
    close(pipe_fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(text, kNotAllowed + "\n(connect " + path + ": Permission denied (os error 13))");
    EXPECT_EQ(daemon.connections(), 0);
}

TEST_F(Client, WritesOneCompactFrameAndDecodesTheReply) {
    FakeDaemon daemon(socket_path());
    daemon.reply(R"({"result":"ok"})");
    daemon.reply(R"({"result":"error","message":"incorrect password"})");
    daemon.reply(R"({"result":"ok"})");

    RequestResult r = exchange(request::TakeBreak{3, 60, std::nullopt}, socket_path());
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_TRUE(std::holds_alternative<response::Ok>(*r.response));
    // An error reply is a reply: the caller maps it.
    r = exchange(request::Unlock{"hunter2"}, socket_path());
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(std::get<response::Error>(*r.response).message, "incorrect password");
    r = exchange(request::SetPassword{std::nullopt, std::nullopt}, socket_path());
    ASSERT_TRUE(r.ok()) << r.error;

    EXPECT_EQ(daemon.requests(),
              (std::vector<std::string>{
                  R"({"method":"take_break","block_id":3,"secs":60,"challenge":null})",
                  R"({"method":"unlock","password":"hunter2"})",
                  R"({"method":"set_password","old":null,"new":null})"}));
}

TEST_F(Client, ReadFailures) {
    FakeDaemon daemon(socket_path());
    const std::vector<std::pair<testing::Answer, std::string>> cases = {
        {{true, ""}, "read: early eof"},
        {{true, std::string("\0\0", 2)}, "read: early eof"},
        {{true, testing::announce(10) + "{\"res"}, "read: early eof"},
        {{true, testing::announce(16 * 1024 * 1024 + 1)}, "read: frame too large"},
        {{true, testing::announce(0)}, "read: EOF while parsing a value at line 1 column 0"},
        {{true, testing::frame("{\"result\":\"ok\"}\n")}, ""},
        {{true, testing::frame("{\"result\":\"ok\"} x")},
         "read: trailing characters at line 1 column 17"},
        {{true, testing::frame(R"({"result":"added"})")}, "read: missing field `id`"},
    };
    for (const auto& [answer, expected] : cases) {
        SCOPED_TRACE(expected);
        daemon.answer(answer);
        const RequestResult r = exchange(request::ListBlocks{}, socket_path());
        EXPECT_EQ(r.ok() ? "" : r.error, expected);
    }
}

TEST_F(Client, FrameLimitsAreInclusive) {
    FakeDaemon daemon(socket_path());
    constexpr size_t kLimit = 16 * 1024 * 1024;

    // A reply of exactly the limit is read.
    std::string body = R"({"result":"ok","pad":")";
    body += std::string(kLimit - body.size() - 2, 'x') + "\"}";
    ASSERT_EQ(body.size(), kLimit);
    daemon.reply(body);
    RequestResult r = exchange(request::ListBlocks{}, socket_path());
    EXPECT_TRUE(r.ok()) << r.error;

    // A request of exactly the limit is written, one byte more is not written at all.
    const auto add_block_of = [](size_t body_size) {
        Block b;
        b.name = "";
        const size_t empty = serialize_request(request::AddBlock{b}).size();
        b.name = std::string(body_size - empty, 'n');
        return request::AddBlock{b};
    };
    daemon.reply(R"({"result":"added","id":1})");
    r = exchange(add_block_of(kLimit), socket_path());
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(daemon.requests_after(2).back().size(), kLimit);

    daemon.answer({true, ""});
    r = exchange(add_block_of(kLimit + 1), socket_path());
    EXPECT_EQ(r.error, "write: frame too large");
    const std::vector<std::string> seen = daemon.requests_after(3);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen.back().size(), 0u);
}

TEST_F(Client, ConcurrentCallsShareNothing) {
    FakeDaemon daemon(socket_path());
    for (int k = 0; k < 8; ++k)
        daemon.reply(R"({"result":"added","id":5})");
    asio::io_context io;
    std::vector<std::future<RequestResult>> calls;
    for (int k = 0; k < 8; ++k)
        calls.push_back(asio::co_spawn(
            io, request(request::DeleteBlock{uint64_t(k)}, socket_path()), asio::use_future));
    io.run();
    for (auto& c : calls) {
        const RequestResult r = c.get();
        ASSERT_TRUE(r.ok()) << r.error.substr(0, 300);
        EXPECT_EQ(std::get<response::Added>(*r.response).id, 5u);
    }
    EXPECT_EQ(daemon.connections(), 8);
}

}  // namespace
}  // namespace wm::gui
