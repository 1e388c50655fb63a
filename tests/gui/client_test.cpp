// The daemon client against a stand-in daemon on a scratch socket: the connect texts, the
// frames it writes and reads, and their failures.

#include "gui/commands/client.hpp"

#include <dirent.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <functional>

#include "gui/fake_daemon.hpp"
#include "prerequisite.hpp"

namespace wm::gui {
namespace {

using testing::Answer;
using testing::FakeDaemon;
using testing::ScratchDir;

// The tests compare error texts whole, so a change of wording in the client has to be repeated
// here. This one leads when the socket file is absent or nobody listens on it.
const std::string kNotRunning =
    "The Wrenmoore daemon is not running.\nStart it: sudo systemctl start wrenmoored\nNot "
    "installed yet? From the repo: sudo ./packaging/install.sh";
const std::string kNotAllowed =
    "Your user is not allowed to talk to the Wrenmoore daemon.\nFix: sudo usermod -aG wrenmoore "
    "$USER\nthen log out and back in \u2014 the new group needs a fresh login.";
// Counts the body alone; the length header in front of it is not included.
constexpr size_t kLimit = 16 * 1024 * 1024;

// Runs one request to its end on the calling thread. The context has no other work, so run()
// returns once the coroutine is done and get() does not wait; an exception from the coroutine is
// rethrown there.
RequestResult exchange(Request req, const std::string& path,
                       std::optional<std::chrono::milliseconds> deadline = {}) {
    asio::io_context io;
    auto done = asio::co_spawn(io, request(std::move(req), path, deadline), asio::use_future);
    io.run();
    return done.get();
}

// Descriptors this process holds.
size_t open_descriptors() {
    // The count includes ".", ".." and the descriptor opendir itself holds. That surplus is the
    // same at each call, so only the difference between two counts means anything.
    size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d))
            ++n;
        ::closedir(d);
    }
    return n;
}

// A listening socket that never accepts: connections wait in its backlog, and once `backlog`
// of them do, a further connect is refused with EAGAIN.
class Unaccepting {
  public:
    Unaccepting(const std::string& path, int backlog) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The address was zeroed and at most all but its last byte is copied, so the path stays
        // terminated.
        path.copy(addr.sun_path, sizeof addr.sun_path - 1);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(fd_, backlog) != 0)
            throw std::runtime_error("listen " + path);
        // A listen backlog of 0 still queues one connection: that one fills it.
        if (backlog == 0) {
            filler_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (::connect(filler_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
                throw std::runtime_error("fill the backlog of " + path);
        }
    }
    // The filler exists only for a backlog of 0; otherwise its field is still -1 and there is
    // nothing to close.
    ~Unaccepting() {
        if (filler_ >= 0) ::close(filler_);
        ::close(fd_);
    }

  private:
    int fd_ = -1;
    int filler_ = -1;
};

// The marker makes an unexpected success show up as a plain text mismatch in the caller's
// comparison.
std::string error_of(Request req, const std::string& path) {
    const RequestResult r = exchange(std::move(req), path);
    return r.ok() ? "<a reply>" : r.error;
}

// An add_block request whose body is exactly `body_size` bytes long.
request::AddBlock add_block_of(size_t body_size) {
    Block b;
    // Measures the body with an empty name, then makes up the difference with letters that take
    // one byte each and need no JSON escape. The size asked for must be at least that of the empty
    // body, or the subtraction wraps.
    const size_t empty = serialize_request(request::AddBlock{b}).size();
    b.name = std::string(body_size - empty, 'n');
    return request::AddBlock{b};
}

class Client : public ::testing::Test {
  protected:
    std::string socket_path() const { return dir_.path() / "sock"; }
    ScratchDir dir_;
};

TEST_F(Client, ConnectFailuresCarryTheRemedy) {
    const std::string path = socket_path();
    const std::string suffix = "\n(connect " + path + ": ";
    EXPECT_EQ(error_of(request::GetStatus{}, path),
              kNotRunning + suffix + "No such file or directory (os error 2))");

    {
        // A socket file nobody listens on any more.
        FakeDaemon gone(path);
    }
    EXPECT_EQ(error_of(request::GetStatus{}, path),
              kNotRunning + suffix + "Connection refused (os error 111))");
    std::filesystem::remove(path);

    // A datagram socket where the stream socket should be.
    const int dgram = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(dgram, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Neither remedy fits this failure, so only the general first line appears, still followed by
    // the path and the system's own text.
    EXPECT_EQ(error_of(request::GetStatus{}, path),
              "Could not reach the Wrenmoore daemon." + suffix +
                  "Protocol wrong type for socket (os error 91))");
    ::close(dgram);

    // At 201 characters the path cannot fit the address structure's sun_path, which holds 108
    // bytes on Linux.
    const std::string long_path = "/" + std::string(200, 'x');
    EXPECT_EQ(error_of(request::GetStatus{}, long_path),
              "Could not reach the Wrenmoore daemon.\n(connect " + long_path +
                  ": File name too long (os error 36))");
}

TEST_F(Client, ASocketTheUserMayNotOpenSaysHowToJoinTheGroup) {
    WM_REQUIRE(geteuid() == 0, "needs root to drop to nobody");
    // The directory is opened to everyone so that the refusal comes from the socket's own mode.
    // With 0660, "nobody" is neither owner nor group and lacks the write permission that
    // connecting needs.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    const std::string path = socket_path();
    FakeDaemon daemon(path);
    ASSERT_EQ(chmod(path.c_str(), 0660), 0);

    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipe_fds[0]);
        // The user id goes last: once it is dropped, the process may no longer change its groups.
        // Exit code 3 tells a failed drop from a failed write, which gives 4.
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        const RequestResult r = exchange(request::GetStatus{}, path);
        const ssize_t n = write(pipe_fds[1], r.error.data(), r.error.size());
        _exit(n == static_cast<ssize_t>(r.error.size()) ? 0 : 4);
    }
    // The parent's copy of the write end has to go, or the read loop would never see end of file.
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

TEST_F(Client, WritesOneCompactFrameAndReturnsEveryReplyVariant) {
    FakeDaemon daemon(socket_path());
    daemon.reply(R"({"result":"ok"})");
    daemon.reply(R"({"result":"error","message":"incorrect password"})");

    // The absent challenge is written as an explicit null rather than left out, as the recorded
    // frame below shows.
    RequestResult r = exchange(request::TakeBreak{3, 60, std::nullopt}, socket_path());
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_TRUE(std::holds_alternative<response::Ok>(*r.response));
    // An error reply is a reply: the caller maps it.
    r = exchange(request::Unlock{"hunter2"}, socket_path());
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(std::get<response::Error>(*r.response).message, "incorrect password");

    EXPECT_EQ(daemon.requests(),
              (std::vector<std::string>{
                  R"({"method":"take_break","block_id":3,"secs":60,"challenge":null})",
                  R"({"method":"unlock","password":"hunter2"})"}));
}

TEST_F(Client, ADaemonThatClosesBeforeReadingIsAWriteErrorNotASignal) {
    // SIGPIPE keeps its default action: a write that raised it would end this test program.
    struct sigaction old {};
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, &old);
    FakeDaemon daemon(socket_path());
    // An Answer holds, in order: whether to read the request, the bytes to send, a gate to wait on
    // before sending, and a gate to wait on before closing. This one closes at once.
    daemon.answer({false, "", nullptr, nullptr});
    // Far more than the socket buffers hold, so the write is under way when the daemon closes.
    const std::string e = error_of(add_block_of(2 * 1024 * 1024), socket_path());
    sigaction(SIGPIPE, &old, nullptr);
    // Which of the two errors arrives depends on how the write and the close interleave, so both
    // are accepted.
    EXPECT_TRUE(e == "write: Broken pipe (os error 32)" ||
                e == "write: Connection reset by peer (os error 104)")
        << e;
}

TEST_F(Client, ReadFailures) {
    FakeDaemon daemon(socket_path());
    // The first three end inside the header or the body. An announced length of 0 is a complete
    // frame, so it fails in the JSON reader instead. In the trailing-text case the object takes 15
    // characters and a space follows, which puts the "x" at column 17.
    const std::vector<std::pair<Answer, std::string>> cases = {
        {{true, "", nullptr, nullptr}, "read: early eof"},
        {{true, std::string("\0\0", 2), nullptr, nullptr}, "read: early eof"},
        {{true, testing::announce(10) + "{\"res", nullptr, nullptr}, "read: early eof"},
        {{true, testing::announce(0), nullptr, nullptr},
         "read: EOF while parsing a value at line 1 column 0"},
        {{true, testing::frame("{\"result\":\"ok\"} x"), nullptr, nullptr},
         "read: trailing characters at line 1 column 17"},
        {{true, testing::frame(R"({"result":"added"})"), nullptr, nullptr},
         "read: missing field `id`"},
    };
    for (const auto& [answer, expected] : cases) {
        SCOPED_TRACE(expected);
        daemon.answer(answer);
        EXPECT_EQ(error_of(request::ListBlocks{}, socket_path()), expected);
    }
}

TEST_F(Client, FrameLimitsAreInclusiveBothWays) {
    FakeDaemon daemon(socket_path());

    // A reply of exactly the limit is read.
    std::string body = R"({"result":"ok","pad":")";
    // The padding leaves room for the two closing characters: the prefix, the padding and those
    // two add up to exactly the limit.
    body += std::string(kLimit - body.size() - 2, 'x') + "\"}";
    ASSERT_EQ(body.size(), kLimit);
    daemon.reply(body);
    RequestResult r = exchange(request::ListBlocks{}, socket_path());
    EXPECT_TRUE(r.ok()) << r.error.substr(0, 200);

    // One byte more is refused on the header alone: the connection stays open, no body comes,
    // and the client does not wait for one.
    auto gate = std::make_shared<testing::Gate>();
    daemon.answer({true, testing::announce(kLimit + 1), nullptr, gate});
    EXPECT_EQ(error_of(request::ListBlocks{}, socket_path()), "read: frame too large");
    gate->release();

    // A request of exactly the limit is written; one byte more is not written at all.
    daemon.reply(R"({"result":"added","id":1})");
    r = exchange(add_block_of(kLimit), socket_path());
    ASSERT_TRUE(r.ok()) << r.error;
    // This is the third connection: the full-size reply and the refused header came first. The
    // recorded body proves that the whole request got through.
    EXPECT_EQ(daemon.requests_after(3).back().size(), kLimit);

    daemon.answer({true, "", nullptr, nullptr});
    EXPECT_EQ(error_of(add_block_of(kLimit + 1), socket_path()), "write: frame too large");
    const std::vector<std::string> seen = daemon.requests_after(4);
    ASSERT_EQ(seen.size(), 4u);
    // The client did connect, since a fourth request is on record, but the empty text shows that
    // nothing of the oversized one was sent.
    EXPECT_EQ(seen.back(), "");
}

TEST_F(Client, AHungDaemonIsGivenUpAtTheDeadlineAndTheSocketClosed) {
    using namespace std::chrono_literals;
    constexpr auto kDeadline = 300ms;
    const std::string path = socket_path();
    const std::string not_answering =
        "The Wrenmoore daemon is not answering.\nRestart it if this lasts: sudo systemctl restart "
        "wrenmoored\n(";
    // Each stand-in holds its connection open until `gate` opens, after the client gave up.
    using Gate = std::shared_ptr<testing::Gate>;
    using Setup = std::function<std::shared_ptr<void>(Gate)>;
    auto fake = [&path](bool read_request, std::string bytes, bool hold_bytes) -> Setup {
        return [&path, read_request, bytes, hold_bytes](Gate gate) {
            auto daemon = std::make_shared<FakeDaemon>(path);
            daemon->answer(
                {read_request, bytes, hold_bytes ? gate : nullptr, hold_bytes ? nullptr : gate});
            return std::shared_ptr<void>(daemon);
        };
    };
    auto unaccepting = [&path](int backlog) -> Setup {
        return [&path, backlog](Gate) { return std::make_shared<Unaccepting>(path, backlog); };
    };
    struct Case {
        const char* what;
        Setup daemon;
        std::string stage;
        size_t request_bytes = 0;  // an add_block of this size, else get_status
    };
    // The stage names the step that was waiting. With room in the backlog the kernel completes the
    // connect and buffers the small request, so an unaccepting socket times out in "read"; only a
    // full backlog stops it in "connect". The 4 MiB request outgrows the socket buffers and hangs
    // in "write".
    const Case cases[] = {
        {"reads the request and never answers", fake(true, "", true), "read"},
        {"sends half a header", fake(true, std::string("\0\0", 2), false), "read"},
        {"never reads a request larger than the socket holds", fake(false, "", false), "write",
         4 * 1024 * 1024},
        {"never accepts", unaccepting(16), "read"},
        {"never accepts, its backlog full", unaccepting(0), "connect"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t before = open_descriptors();
        const Gate gate = std::make_shared<testing::Gate>();
        std::shared_ptr<void> daemon = c.daemon(gate);
        Request req = request::GetStatus{};
        if (c.request_bytes) req = add_block_of(c.request_bytes);
        const auto start = std::chrono::steady_clock::now();
        const RequestResult r = exchange(std::move(req), path, kDeadline);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(r.error, not_answering + c.stage + " " + path + ": timed out after 300 ms)");
        // The lower bound shows the client used its whole deadline; the two extra seconds above
        // allow for a slow machine.
        EXPECT_GE(took, kDeadline);
        EXPECT_LT(took, kDeadline + 2s);
        gate->release();
        daemon.reset();
        std::filesystem::remove(path);
        EXPECT_EQ(open_descriptors(), before) << "a descriptor outlived the exchange";
    }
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
    // One thread drives all eight calls, which interleave wherever they wait. It must run before
    // the futures are read, as nothing else would complete them.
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
