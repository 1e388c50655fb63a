#include "daemon/ipc.hpp"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/wire.hpp"
#include "daemon/log.hpp"

namespace wm {
namespace {

std::mutex g_lines_mutex;
std::vector<std::string> g_lines;

void capture(std::string_view line) {
    std::lock_guard lk(g_lines_mutex);
    g_lines.emplace_back(line);
}

// Runs serve_connection on its own io_context thread for one end of a socket pair; the test
// drives the other end with blocking calls.
class Connection : public ::testing::Test {
  protected:
    void SetUp() override {
        log::configure("warn", false);
        log::set_sink_for_tests(&capture);
        g_lines.clear();
    }
    void TearDown() override {
        if (client_ >= 0) close(client_);
        work_.reset();
        if (thread_.joinable()) thread_.join();
        log::set_sink_for_tests(nullptr);
    }

    void start(RequestHandler handler) {
        UnixSocket server(io_), client(io_);
        asio::local::connect_pair(server, client);
        client_ = client.release();
        asio::co_spawn(io_, serve_connection(std::move(server), std::move(handler)),
                       asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }

    void send(std::string_view bytes) {
        ASSERT_EQ(::send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }

    // The next reply body, or "<closed>" when the daemon closed the connection instead.
    std::string reply() {
        try {
            return read_frame(client_);
        } catch (const Error& e) {
            return e.has_kind(ErrorKind::UnexpectedEof) ? "<closed>" : e.message();
        }
    }

    // Waits for the connection task to end.
    void finish() {
        close(client_);
        client_ = -1;
        work_.reset();
        thread_.join();
    }

    std::vector<std::string> lines() {
        std::lock_guard lk(g_lines_mutex);
        return g_lines;
    }

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
    std::thread thread_;
    int client_ = -1;
};

asio::awaitable<Response> echo_method(Request r) {
    co_return response::Error{std::string(method_name(r))};
}

TEST_F(Connection, AnswersBackToBackFramesInOrder) {
    start(echo_method);
    send(frame_message(R"({"method":"get_status"})") +
         frame_message(R"({"method":"list_blocks"})"));
    EXPECT_EQ(reply(), R"({"result":"error","message":"get_status"})");
    EXPECT_EQ(reply(), R"({"result":"error","message":"list_blocks"})");
    finish();
    EXPECT_TRUE(lines().empty());  // a client that closes ends the task quietly
}

struct Unreadable {
    std::string name;
    std::string bytes;
    std::string logged;
};

void PrintTo(const Unreadable& u, std::ostream* os) {
    *os << u.name;
}

class UnreadableFrame : public Connection, public ::testing::WithParamInterface<Unreadable> {};

TEST_P(UnreadableFrame, ClosesWithoutReplyAndLogsClientError) {
    start(echo_method);
    send(GetParam().bytes);
    EXPECT_EQ(reply(), "<closed>");
    finish();
    const auto logged = lines();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("WARN wrenmoored::ipc: client error e="), std::string::npos)
        << logged[0];
    EXPECT_NE(logged[0].find(GetParam().logged), std::string::npos) << logged[0];
    EXPECT_EQ(logged[0].find("hunter2"), std::string::npos) << logged[0];
}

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
            big.blocks.assign(17, b);
            co_return big;
        }
        co_return response::Ok{};
    });
    send(frame_message(R"({"method":"list_blocks"})"));
    EXPECT_EQ(reply(), R"({"result":"error","message":"response too large"})");
    send(frame_message(R"({"method":"get_status"})"));
    EXPECT_EQ(reply(), R"({"result":"ok"})");
    finish();
    const auto logged = lines();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(
        logged[0].find("response could not be framed; sending error instead e=frame too large"),
        std::string::npos);
}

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
    log::set_sink_for_tests(&capture);
    asio::io_context io;
    std::vector<int> clients, servers;
    const long before = resident_kib();
    for (int i = 0; i < kConnections; ++i) {
        UnixSocket server(io), client(io);
        asio::local::connect_pair(server, client);
        const auto prefix = encode_frame_length(MAX_FRAME_LEN);
        ASSERT_EQ(::send(client.native_handle(), prefix.data(), 4, 0), 4);
        clients.push_back(client.release());
        servers.push_back(server.native_handle());
        asio::co_spawn(io, serve_connection(std::move(server), echo_method), asio::detached);
    }
    // Every connection has read its length prefix and waits for the body.
    const auto unread = [&] {
        int total = 0;
        for (int fd : servers) {
            int pending = 0;
            if (::ioctl(fd, FIONREAD, &pending) == 0) total += pending;
        }
        return total;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do
        io.run_for(std::chrono::milliseconds(50));
    while (unread() > 0 && std::chrono::steady_clock::now() < deadline);
    ASSERT_EQ(unread(), 0) << "the connections did not read their prefixes";
    const long grown_kib = resident_kib() - before;
    RecordProperty("rss_growth_kib", static_cast<int>(grown_kib));
    EXPECT_LT(grown_kib, 8 * 1024) << "resident memory grew by " << grown_kib << " KiB";
    for (int fd : clients)
        close(fd);
    io.run_for(std::chrono::milliseconds(300));
    log::set_sink_for_tests(nullptr);
}

}  // namespace
}  // namespace wm
