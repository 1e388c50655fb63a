#include "daemon/proxy/proxy.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "daemon/base/unique_fd.hpp"
#include "daemon/proxy/io_lanes.hpp"
#include "prerequisite.hpp"
#include "proxy_tls_hello.hpp"
#include "support/log_capture.hpp"

namespace wm {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_hello::Bytes;

// How long a test waits for something that must happen, and the bound on what must happen at
// once: both far beyond what a loaded machine delays a thread by. A limit of kLongLimit is one
// that no test may reach.
constexpr auto kDeadline = 10s;
constexpr auto kPrompt = 5s;
constexpr auto kLongLimit = 60s;

// ---- Pieces without sockets ---------------------------------------------------------------

TEST(BreakPassHosts, MatchesExactNamesOfTheLatestSet) {
    auto hosts = std::make_shared<BreakPassHosts>();
    PassPredicate is_pass = break_pass_predicate(hosts);
    hosts->replace({"a.example", "www.a.example"});
    EXPECT_TRUE(is_pass("a.example"));
    EXPECT_TRUE(is_pass("www.a.example"));
    EXPECT_FALSE(is_pass("sub.a.example"));  // no suffix matching
    EXPECT_FALSE(is_pass("example"));
    EXPECT_FALSE(is_pass("A.example"));  // no case folding
    hosts->replace({"b.example"});
    EXPECT_FALSE(is_pass("a.example"));
    EXPECT_TRUE(is_pass("b.example"));
}

TEST(ConnectionSemaphore, PermitsAreSharedByCopiesAndReturnOnce) {
    ConnectionSemaphore semaphore(2);
    ConnectionSemaphore other_listener = semaphore;
    auto first = semaphore.try_acquire();
    auto second = other_listener.try_acquire();
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(semaphore.try_acquire());
    EXPECT_EQ(semaphore.available(), 0u);

    // Moving a permit keeps one permit in use; the moved-from one returns nothing.
    ConnectionSemaphore::Permit moved = std::move(*first);
    first.reset();
    EXPECT_EQ(semaphore.available(), 0u);
    moved = std::move(*second);  // the permit `moved` held returns here
    second.reset();
    EXPECT_EQ(semaphore.available(), 1u);
    { ConnectionSemaphore::Permit last = std::move(moved); }
    EXPECT_EQ(semaphore.available(), 2u);
}

TEST(IoLanes, EachLaneRunsItsWorkOnAThreadOfItsOwn) {
    IoLanes lanes(2);
    const std::vector<asio::any_io_executor> executors = lanes.executors();
    ASSERT_EQ(executors.size(), 2u);
    auto thread_of = [](const asio::any_io_executor& lane) {
        std::promise<std::thread::id> where;
        std::future<std::thread::id> found = where.get_future();
        asio::post(lane, [&where] { where.set_value(std::this_thread::get_id()); });
        return found.get();
    };
    const std::thread::id first = thread_of(executors[0]);
    EXPECT_EQ(thread_of(executors[0]), first);
    EXPECT_NE(thread_of(executors[1]), first);
    EXPECT_NE(first, std::this_thread::get_id());
    lanes.stop();  // joins the threads; a second stop, by the destructor, does nothing
}

// What a lane still had queued when it stopped is dropped with the lanes, and may hold another
// lane's objects: those are gone only once nothing queued is left.
TEST(IoLanes, WorkDroppedAtTheEndMayHoldAnotherLanesObjects) {
    auto lanes = std::make_unique<IoLanes>(2);
    const std::vector<asio::any_io_executor> executors = lanes->executors();
    lanes->stop();
    auto timer = std::make_shared<asio::steady_timer>(asio::make_strand(executors[0]));
    asio::post(executors[1], [timer] {});
    timer.reset();
    lanes.reset();  // under the address sanitizer, a use after free fails here
}

TEST(RelayLoad, PlacesOnTheLeastLoadedLaneAndTakesTurnsOnTies) {
    struct Step {
        std::optional<size_t> current;  // the lane the connection is on, if any
        size_t lane;                    // where its relay goes
    };
    const Step steps[] = {
        {std::nullopt, 0},
        {std::nullopt, 1},
        {std::nullopt, 2},  // ties take turns
        {std::nullopt, 0},  // 2 1 1
        {0, 1},             // 2 2 1: the current lane runs more, so the relay moves
        {2, 2},             // 2 2 2: the current lane runs no more than any other, so it stays
        {1, 1},             // 2 3 2
        {1, 2},             // 2 3 3: moved to a least loaded lane, the next in turn
    };
    RelayLoad load(3);
    std::vector<RelayLoad::Share> held;
    for (const Step& step : steps) {
        held.push_back(load.place(step.current));
        EXPECT_EQ(held.back().lane(), step.lane) << "step " << held.size();
    }
    EXPECT_EQ(load.running(0), 2u);
    EXPECT_EQ(load.running(1), 3u);
    EXPECT_EQ(load.running(2), 3u);

    // A share is given back once, when it is destroyed, whether it was moved or not.
    RelayLoad pair(2);
    RelayLoad::Share first = pair.place(1);
    RelayLoad::Share moved = std::move(first);
    EXPECT_EQ(pair.running(1), 1u);
    { RelayLoad::Share gone = std::move(moved); }
    EXPECT_EQ(pair.running(1), 0u);
    held.clear();
    EXPECT_EQ(load.running(0) + load.running(1) + load.running(2), 0u);
}

TEST(WarningThrottle, FirstEventThenAtMostOnePerInterval) {
    WarningThrottle throttle(60s);
    const Clock::time_point t0 = Clock::now();
    EXPECT_EQ(throttle.note(t0), 1u);
    EXPECT_EQ(throttle.note(t0 + 1s), std::nullopt);
    EXPECT_EQ(throttle.note(t0 + 59s), std::nullopt);
    EXPECT_EQ(throttle.note(t0 + 60s), 3u);  // the two counted ones and this one
    EXPECT_EQ(throttle.note(t0 + 61s), std::nullopt);
    EXPECT_EQ(throttle.note(t0 + 200s), 2u);
}

TEST(UpstreamAddress, LoopbackAndSinkAddressesAreSkipped) {
    const std::vector<std::pair<const char*, bool>> cases = {
        {"127.0.0.1", false},
        {"127.255.0.9", false},
        {"0.0.0.0", false},
        {"169.254.1.1", false},
        {"::1", false},
        {"::", false},
        {"::ffff:127.0.0.1", false},
        {"::ffff:0.0.0.0", false},
        {"::ffff:169.254.0.1", false},
        {"192.0.2.10", true},
        {"126.0.0.1", true},
        {"169.253.0.1", true},
        {"2001:db8::1", true},
        {"::ffff:192.0.2.1", true},
        {"fe80::1", true},
    };
    for (const auto& [text, usable] : cases)
        EXPECT_EQ(is_usable_upstream(asio::ip::make_address(text)), usable) << text;

    const std::vector<tcp::endpoint> answers = {
        {asio::ip::make_address("127.0.0.1"), 80},
        {asio::ip::make_address("::1"), 80},
        {asio::ip::make_address("2001:db8::7"), 80},
        {asio::ip::make_address("192.0.2.7"), 80},
    };
    EXPECT_EQ(first_usable_upstream(answers), answers[2]);  // resolver order, no family preference
    EXPECT_EQ(first_usable_upstream(std::span(answers).first(2)), std::nullopt);
}

// ---- A private network for the test process ---------------------------------------------

constexpr const char* kOriginAddress = "192.0.2.10";       // documentation range, on lo
constexpr const char* kBlackHoleAddress = "198.51.100.2";  // a SYN sent here is dropped

// Moves the process into a network namespace of its own (root only) with lo up and the
// origin's address on it, so the proxy's fixed ports are this test's alone; plus a link whose
// peer is down, with a fixed neighbour, where connections hang unanswered.
bool in_private_network() {
    static const bool entered = [] {
        if (::unshare(CLONE_NEWNET) != 0) return false;
        return std::system(
                   "ip link set lo up && ip addr add 192.0.2.10/32 dev lo && "
                   "ip link add wmv0 type veth peer name wmv1 && "
                   "ip addr add 198.51.100.1/24 dev wmv0 && ip link set wmv0 up && "
                   "ip neigh add 198.51.100.2 lladdr 02:00:00:00:00:02 dev wmv0 "
                   "nud permanent") == 0;
    }();
    return entered;
}

sockaddr_in ipv4(const char* address, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &sa.sin_addr);
    return sa;
}

// A blocking client connection; returns an invalid descriptor with errno set on failure.
// `receive_buffer`, when set, is the socket's receive buffer, set before it connects.
UniqueFd connect_tcp(const char* address, uint16_t port, int receive_buffer = 0) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (receive_buffer > 0)
        ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in sa = ipv4(address, port);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return UniqueFd();
    return fd;
}

// `receive_buffer`, when set, is the receive buffer of the sockets it accepts.
UniqueFd listen_tcp(const char* address, uint16_t port, int receive_buffer = 0) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (receive_buffer > 0)
        ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa = ipv4(address, port);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return UniqueFd();
    if (::listen(fd.get(), 16) != 0) return UniqueFd();
    return fd;
}

bool wait_readable(int fd, std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
}

UniqueFd accept_within(int listener, std::chrono::milliseconds limit) {
    if (!wait_readable(listener, limit)) return UniqueFd();
    return UniqueFd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

// Waits until the listener on 127.0.0.1:`port` has accepted every connection that reached it:
// its accept queue (a listening socket's receive queue in /proc/net/tcp) is empty.
bool wait_accepted(uint16_t port) {
    char listening[16];
    std::snprintf(listening, sizeof listening, "0100007F:%04X", static_cast<unsigned>(port));
    const Clock::time_point deadline = Clock::now() + kDeadline;
    for (;;) {
        std::ifstream table("/proc/net/tcp");
        std::string line;
        std::getline(table, line);  // the header
        unsigned long queued = 0;
        while (std::getline(table, line)) {
            std::istringstream row(line);
            std::string slot, local, remote, state, queues;
            row >> slot >> local >> remote >> state >> queues;
            if (local == listening && state == "0A")
                queued += std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
        }
        if (queued == 0) return true;
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
}

void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        ASSERT_GT(n, 0) << std::strerror(errno);
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

void send_all(int fd, const Bytes& bytes) {
    send_all(fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// How many of the descriptors have bytes to read, once `want` have or `limit` has passed.
int readable_within(const std::vector<UniqueFd>& fds, int want, std::chrono::milliseconds limit) {
    const Clock::time_point deadline = Clock::now() + limit;
    for (;;) {
        std::vector<pollfd> polled;
        for (const UniqueFd& fd : fds)
            polled.push_back(pollfd{fd.get(), POLLIN, 0});
        ::poll(polled.data(), polled.size(), 10);
        int readable = 0;
        for (const pollfd& p : polled)
            if (p.revents & POLLIN) ++readable;
        if (readable >= want || Clock::now() > deadline) return readable;
    }
}

struct Received {
    std::string bytes;
    bool closed = false;  // the peer ended the stream (orderly or by reset)
};

// Reads until the peer closes, `limit` passes, or `want` bytes have arrived.
Received read_from(int fd, std::chrono::milliseconds limit, size_t want = SIZE_MAX) {
    Received got;
    const Clock::time_point deadline = Clock::now() + limit;
    while (got.bytes.size() < want) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left <= 0ms || !wait_readable(fd, left)) break;
        char chunk[16384];
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            got.closed = true;
            break;
        }
        got.bytes.append(chunk, static_cast<size_t>(n));
    }
    return got;
}

std::string as_string(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Answers the proxy's look-ups from a table and remembers what was asked.
struct FakeDns {
    std::mutex mutex;
    std::map<std::string, std::vector<std::string>> answers;
    std::vector<std::pair<std::string, uint16_t>> asked;

    UpstreamResolver resolver() {
        return [this](const std::string& host, uint16_t port) {
            std::lock_guard lock(mutex);
            asked.emplace_back(host, port);
            auto it = answers.find(host);
            if (it == answers.end()) throw Error("no such name");
            std::vector<tcp::endpoint> endpoints;
            for (const std::string& address : it->second)
                endpoints.emplace_back(asio::ip::make_address(address), port);
            return endpoints;
        };
    }
};

class ProxyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        WM_REQUIRE(in_private_network(), "needs root to make a private network namespace");
        pool_.emplace(2);
        log_.emplace();
        dns_.answers["pass.example"] = {"127.0.0.1", kOriginAddress};
    }

    void TearDown() override {
        if (proxy_.bound()) release();
        work_.reset();
        io_.stop();
        for (std::thread& thread : threads_)
            thread.join();
        threads_.clear();
        if (pool_) pool_->join();
        log_.reset();
    }

    std::vector<std::string> log_lines_with(std::string_view text) const {
        return log_->lines_with(text);
    }
    // Log lines are written after the effect a client sees, so give them a moment.
    std::vector<std::string> await_log_lines(std::string_view text, size_t count) const {
        return log_->await_lines_with(text, count, kDeadline);
    }

    ProxyOptions options() {
        ProxyOptions o;
        o.sniff_limit = 1500ms;
        o.resolve = dns_.resolver();
        return o;
    }

    // Binds the proxy and runs the io_context on two threads, as the daemon does.
    void start(ProxyOptions o) {
        bind(std::move(o));
        run();
    }
    void start() { start(options()); }
    // The two steps of `start`: until `run`, connections only queue up in the kernel.
    void bind(ProxyOptions o) {
        proxy_ = set_up_loopback_proxy(io_.get_executor(), *pool_, hosts_, std::move(o));
    }
    void run() {
        for (int i = 0; i < 2; ++i)
            threads_.emplace_back([this] { io_.run(); });
    }

    void release() {
        const asio::any_io_executor on = lanes_ ? lanes_->executors()[0] : io_.get_executor();
        asio::co_spawn(on, release_loopback_proxy(std::move(proxy_)), asio::use_future).get();
    }

    // Binds the proxy on two lanes of one thread each, as the daemon runs it.
    void start_on_lanes(ProxyOptions o) {
        lanes_.emplace(2);
        proxy_ = set_up_loopback_proxy(lanes_->executors(), *pool_, hosts_, std::move(o));
    }

    // Starts the proxy with pass.example on a break and relays one plain-HTTP request to the
    // origin: `client` and `upstream` are the two ends, the request already through.
    // `receive_buffers`, when set, is the receive buffer of both ends.
    void open_http_relay(UniqueFd& client, UniqueFd& upstream, int receive_buffers = 0) {
        hosts_->replace({"pass.example"});
        UniqueFd origin = listen_tcp(kOriginAddress, 80, receive_buffers);
        ASSERT_TRUE(origin);
        start();
        const std::string request = "GET / HTTP/1.1\r\nHost: pass.example\r\n\r\n";
        client = connect_tcp("127.0.0.1", 80, receive_buffers);
        ASSERT_TRUE(client);
        send_all(client.get(), request);
        upstream = accept_within(origin.get(), kDeadline);
        ASSERT_TRUE(upstream);
        ASSERT_EQ(read_from(upstream.get(), kDeadline, request.size()).bytes, request);
    }

    FakeDns dns_;
    // Started once the process is in its private network: the proxy connects from pool threads.
    std::optional<asio::thread_pool> pool_;
    std::optional<support::LogCapture> log_;
    asio::io_context io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
        asio::make_work_guard(io_)};
    std::shared_ptr<BreakPassHosts> hosts_ = std::make_shared<BreakPassHosts>();
    std::optional<IoLanes> lanes_;
    LoopbackProxy proxy_;
    std::vector<std::thread> threads_;
};

// Keeps a lane's thread busy from construction until destruction.
class BusyLane {
  public:
    explicit BusyLane(const asio::any_io_executor& lane) {
        std::promise<void> started;
        std::future<void> running = started.get_future();
        asio::post(lane, [&started, released = release_.get_future()] {
            started.set_value();
            released.wait();
        });
        running.wait();
    }
    BusyLane(const BusyLane&) = delete;
    BusyLane& operator=(const BusyLane&) = delete;
    ~BusyLane() { release_.set_value(); }

  private:
    std::promise<void> release_;
};

const std::string kRefusal =
    "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 22\r\n"
    "Cache-Control: no-store\r\nConnection: close\r\n\r\nBlocked by Wrenmoore.\n";

// Asks for a blocked name on port 80 until a connection is served rather than closed unread at
// the cap, for at most `kDeadline`: what the served one received (empty when none was).
std::string first_served_refusal() {
    const std::string request = "GET / HTTP/1.1\r\nHost: blocked.example\r\n\r\n";
    const Clock::time_point deadline = Clock::now() + kDeadline;
    std::string served;
    do {
        UniqueFd client = connect_tcp("127.0.0.1", 80);
        if (!client) return {};
        // A refused connection may be closed before the request is out: no error then.
        (void)::send(client.get(), request.data(), request.size(), MSG_NOSIGNAL);
        served = read_from(client.get(), kDeadline).bytes;
    } while (served.empty() && Clock::now() < deadline);
    return served;
}

TEST_F(ProxyTest, RefusesNamesThatAreNotOnABreak) {
    hosts_->replace({"pass.example", "www.pass.example"});
    ProxyOptions o = options();
    o.sniff_limit = kLongLimit;  // so that "at once" is far from "at the limit"
    start(o);
    ASSERT_TRUE(proxy_.bound());
    ASSERT_EQ(kRefusal.size(), 153u);

    for (const char* host : {"blocked.example", "sub.pass.example", "PASS.example.org"}) {
        UniqueFd client = connect_tcp("127.0.0.1", 80);
        ASSERT_TRUE(client);
        send_all(client.get(), "GET / HTTP/1.1\r\nHost: " + std::string(host) + "\r\n\r\n");
        Received got = read_from(client.get(), kDeadline);
        EXPECT_TRUE(got.closed) << host;
        EXPECT_EQ(got.bytes, kRefusal) << host;
    }
    EXPECT_EQ(await_log_lines("loopback proxy refusing a blocked connection "
                              "host=\"blocked.example\" probe=Http",
                              1)
                  .size(),
              1u);

    // TLS: no byte, and closed at once rather than at the sniff limit.
    UniqueFd client = connect_tcp("127.0.0.1", 443);
    ASSERT_TRUE(client);
    const Clock::time_point sent = Clock::now();
    send_all(client.get(), test_hello::client_hello({test_hello::sni("blocked.example")}));
    Received got = read_from(client.get(), kDeadline);
    EXPECT_TRUE(got.closed);
    EXPECT_EQ(got.bytes, "");
    EXPECT_LT(Clock::now() - sent, kPrompt);
    EXPECT_EQ(await_log_lines("host=\"blocked.example\" probe=Tls", 1).size(), 1u);
    EXPECT_TRUE(dns_.asked.empty());  // refusals never resolve
}

// Connections that the accept task takes in one go are each served from their own bytes.
TEST_F(ProxyTest, ConnectionsQueuedTogetherAreEachAnsweredFromTheirOwnBytes) {
    hosts_->replace({"pass.example"});
    ProxyOptions o = options();
    o.sniff_limit = kLongLimit;
    bind(o);
    ASSERT_TRUE(proxy_.bound());
    // Blocked names get the refusal; a request without a Host line, its sending side ended,
    // a silent close. Alternated, so that bytes read for the wrong connection change an answer.
    std::vector<UniqueFd> clients;
    for (int i = 0; i < 48; ++i) {
        UniqueFd client = connect_tcp("127.0.0.1", 80);
        ASSERT_TRUE(client);
        if (i % 2 == 0) {
            send_all(client.get(),
                     "GET / HTTP/1.1\r\nHost: blocked-" + std::to_string(i) + ".example\r\n\r\n");
        } else {
            send_all(client.get(), "GET / HTTP/1.1\r\nAccept: */*\r\n\r\n");
            ::shutdown(client.get(), SHUT_WR);
        }
        clients.push_back(std::move(client));
    }
    run();
    for (int i = 0; i < 48; ++i) {
        Received got = read_from(clients[i].get(), kDeadline);
        EXPECT_TRUE(got.closed) << i;
        EXPECT_EQ(got.bytes, i % 2 == 0 ? kRefusal : "") << i;
    }
    EXPECT_EQ(await_log_lines("loopback proxy refusing a blocked connection", 24).size(), 24u);
}

// Connections enough that the kernel gives some to each lane's listener: the odds that it gives
// all of them to one lane are 2 to the power of -23.
constexpr int kSpreadClients = 24;

// Opens kSpreadClients connections to `port`, each sending `first_bytes`.
std::vector<UniqueFd> clients_sending(uint16_t port, const std::string& first_bytes) {
    std::vector<UniqueFd> clients;
    for (int i = 0; i < kSpreadClients; ++i) {
        clients.push_back(connect_tcp("127.0.0.1", port));
        if (clients.back()) send_all(clients.back().get(), first_bytes);
    }
    return clients;
}

// Each lane has a listener of each port, so a lane held busy stops neither port: the other lane
// answers its share of the connections, and the busy lane answers the rest once it is free.
TEST_F(ProxyTest, EveryLaneTakesConnectionsOfBothPorts) {
    ProxyOptions o = options();
    o.sniff_limit = kLongLimit;
    start_on_lanes(o);
    ASSERT_TRUE(proxy_.bound());
    const std::string blocked_get = "GET / HTTP/1.1\r\nHost: blocked.example\r\n\r\n";
    const std::string blocked_hello =
        as_string(test_hello::client_hello({test_hello::sni("blocked.example")}));
    for (const asio::any_io_executor& lane : lanes_->executors()) {
        std::vector<UniqueFd> http, tls;
        {
            BusyLane busy(lane);
            http = clients_sending(80, blocked_get);
            tls = clients_sending(443, blocked_hello);
            EXPECT_GE(readable_within(http, 1, kPrompt), 1) << "no HTTP answer from the free lane";
            EXPECT_GE(readable_within(tls, 1, kPrompt), 1) << "no TLS close from the free lane";
        }
        for (const UniqueFd& client : http)
            EXPECT_EQ(read_from(client.get(), kDeadline).bytes, kRefusal);
        for (const UniqueFd& client : tls) {
            Received got = read_from(client.get(), kDeadline);
            EXPECT_TRUE(got.closed);
            EXPECT_EQ(got.bytes, "");
        }
    }
}

// Relays go to the lane that runs fewest, whichever lane's listener the kernel gave their
// connection to: with one lane held busy, exactly half of the relays still carry bytes. The
// connections are open before their requests come, so each relay starts from a task that sniffed
// on, and those on the lane that runs more move to the other.
TEST_F(ProxyTest, RelaysShareTheLanesEvenlyWhicheverLaneTookTheirConnection) {
    hosts_->replace({"pass.example"});
    UniqueFd origin = listen_tcp(kOriginAddress, 80);
    ASSERT_TRUE(origin);
    ProxyOptions o = options();
    o.sniff_limit = kLongLimit;
    start_on_lanes(o);
    ASSERT_TRUE(proxy_.bound());

    constexpr int kRelays = 16;
    const std::string request = "GET / HTTP/1.1\r\nHost: pass.example\r\n\r\n";
    std::vector<UniqueFd> clients, upstreams;
    for (int i = 0; i < kRelays; ++i) {
        clients.push_back(connect_tcp("127.0.0.1", 80));
        ASSERT_TRUE(clients.back());
    }
    std::this_thread::sleep_for(50ms);        // taken by the lanes before their requests come
    for (const UniqueFd& client : clients) {  // one at a time: each is placed knowing the last
        send_all(client.get(), request);
        upstreams.push_back(accept_within(origin.get(), kDeadline));
        ASSERT_TRUE(upstreams.back());
        ASSERT_EQ(read_from(upstreams.back().get(), kDeadline, request.size()).bytes, request);
    }

    {
        BusyLane busy(lanes_->executors()[0]);
        for (const UniqueFd& upstream : upstreams)
            send_all(upstream.get(), "answer");
        EXPECT_EQ(readable_within(clients, kRelays / 2, kDeadline), kRelays / 2);
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(readable_within(clients, kRelays, 0ms), kRelays / 2)
            << "not run on the busy lane";
    }
    for (const UniqueFd& client : clients)
        EXPECT_EQ(read_from(client.get(), kDeadline, 6).bytes, "answer");
}

// The listeners of one port keep one warning state: of the refusals at the cap that both lanes
// take, only the first is warned about.
TEST_F(ProxyTest, TheLanesOfAPortShareOneWarningState) {
    ProxyOptions o = options();
    o.connection_cap = 2;
    o.sniff_limit = kLongLimit;
    start_on_lanes(o);
    ASSERT_TRUE(proxy_.bound());

    // Two silent connections take both permits.
    UniqueFd held_http = connect_tcp("127.0.0.1", 80);
    UniqueFd held_tls = connect_tcp("127.0.0.1", 443);
    ASSERT_TRUE(held_http && held_tls);
    ASSERT_TRUE(wait_accepted(80) && wait_accepted(443));
    for (const UniqueFd& refused : clients_sending(80, "")) {
        Received got = read_from(refused.get(), kDeadline);
        EXPECT_TRUE(got.closed);
        EXPECT_EQ(got.bytes, "");
    }
    // Each refusal is noted on the port's first lane after its connection is closed: once every
    // lane, then the first one, has run what was queued on it, all of them have been noted.
    std::vector<asio::any_io_executor> lanes = lanes_->executors();
    lanes.push_back(lanes.front());
    for (const asio::any_io_executor& lane : lanes) {
        std::promise<void> drained;
        asio::post(lane, [&drained] { drained.set_value(); });
        drained.get_future().wait();
    }
    const std::vector<std::string> warnings =
        log_lines_with("loopback proxy at its connection cap");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("refused=1 cap=2"), std::string::npos);
}

TEST_F(ProxyTest, ClosesSilentlyWhenNoHostIsFound) {
    ProxyOptions o = options();
    o.sniff_limit = 300ms;
    start(o);

    // Idle, and a request whose header block has no Host line: both closed at the limit.
    for (std::string_view sent :
         {std::string_view(""), std::string_view("GET / HTTP/1.1\r\n\r\n")}) {
        UniqueFd client = connect_tcp("127.0.0.1", 80);
        ASSERT_TRUE(client);
        const Clock::time_point t0 = Clock::now();
        send_all(client.get(), sent);
        Received got = read_from(client.get(), kDeadline);
        const auto elapsed = Clock::now() - t0;
        EXPECT_TRUE(got.closed);
        EXPECT_EQ(got.bytes, "");
        EXPECT_GE(elapsed, 250ms);
        EXPECT_LT(elapsed, o.sniff_limit + 3s);  // the limit, give or take a late timer
    }
    EXPECT_TRUE(log_lines_with("refusing").empty());
}

TEST_F(ProxyTest, ClosesSilentlyAsSoonAsTheClientEndsItsStream) {
    ProxyOptions o = options();
    o.sniff_limit = kLongLimit;
    start(o);

    UniqueFd client = connect_tcp("127.0.0.1", 443);
    ASSERT_TRUE(client);
    const Clock::time_point t0 = Clock::now();
    send_all(client.get(), "\x16\x03\x01");
    ::shutdown(client.get(), SHUT_WR);
    Received got = read_from(client.get(), kDeadline);
    EXPECT_TRUE(got.closed);
    EXPECT_EQ(got.bytes, "");
    EXPECT_LT(Clock::now() - t0, kPrompt);
    EXPECT_TRUE(log_lines_with("refusing").empty());
}

struct RelayCase {
    Probe probe;
    uint16_t port;
};

class RelayTest : public ProxyTest, public ::testing::WithParamInterface<RelayCase> {};

TEST_P(RelayTest, RelaysPassNamesByteForByteWithHalfClose) {
    const RelayCase c = GetParam();
    hosts_->replace({"pass.example", "www.pass.example"});
    UniqueFd origin = listen_tcp(kOriginAddress, c.port);
    ASSERT_TRUE(origin);
    start();

    // What the client sends: a request (its Host port is kept, not used) or a ClientHello,
    // then bytes of every value.
    std::string request =
        c.probe == Probe::Http
            ? "POST /up HTTP/1.1\r\nHost: Pass.Example:8080\r\n\r\n"
            : as_string(test_hello::client_hello({test_hello::sni("pass.example")}));
    for (int i = 0; i < 4096; ++i)
        request.push_back(static_cast<char>(i * 7));
    std::string reply;
    for (int i = 0; i < 65536; ++i)
        reply.push_back(static_cast<char>(i * 13 + 5));

    UniqueFd client = connect_tcp("127.0.0.1", c.port);
    ASSERT_TRUE(client);
    send_all(client.get(), request);
    ::shutdown(client.get(), SHUT_WR);

    UniqueFd upstream = accept_within(origin.get(), kDeadline);
    ASSERT_TRUE(upstream) << "the proxy did not connect upstream";
    Received at_origin = read_from(upstream.get(), kDeadline);
    EXPECT_TRUE(at_origin.closed) << "the client's end of stream was not passed on";
    EXPECT_EQ(at_origin.bytes, request);

    // The other direction still flows after the first one ended.
    send_all(upstream.get(), reply);
    upstream.reset();
    Received at_client = read_from(client.get(), kDeadline);
    EXPECT_TRUE(at_client.closed);
    EXPECT_EQ(at_client.bytes.size(), reply.size());
    EXPECT_TRUE(at_client.bytes == reply);

    std::lock_guard lock(dns_.mutex);
    ASSERT_EQ(dns_.asked.size(), 1u);
    EXPECT_EQ(dns_.asked[0], std::make_pair(std::string("pass.example"), c.port));
}

INSTANTIATE_TEST_SUITE_P(Probes, RelayTest,
                         ::testing::Values(RelayCase{Probe::Http, 80}, RelayCase{Probe::Tls, 443}),
                         [](const auto& info) {
                             return std::string(probe_name(info.param.probe));
                         });

// Writes that another one follows may be held back to fill segments; a pause of the sender
// must push them out rather than leave them waiting for more.
TEST_F(ProxyTest, RelayedBytesArriveWhileTheSenderPauses) {
    UniqueFd client, upstream;
    ASSERT_NO_FATAL_FAILURE(open_http_relay(client, upstream));

    // Exactly one relay buffer, then several, each followed by a pause with both ends open.
    for (size_t size : {size_t{8192}, size_t{8 * 8192}}) {
        std::string burst(size, '\0');
        for (size_t i = 0; i < size; ++i)
            burst[i] = static_cast<char>(i * 31 + size);
        send_all(upstream.get(), burst);
        Received got = read_from(client.get(), 2s, size);
        EXPECT_FALSE(got.closed);
        EXPECT_EQ(got.bytes.size(), size);
        EXPECT_TRUE(got.bytes == burst) << size;
    }
}

// Long streams take the relay's fast path (sockets out of the poller while full buffers keep
// coming); both directions at once still arrive whole when both ends take them in small windows,
// and the relay carries on after a pause.
TEST_F(ProxyTest, LongStreamsBothWaysAtOnceArriveWholeThroughSmallWindowsAndAfterAPause) {
    UniqueFd client, upstream;
    // Small windows: the proxy's writes to either end then often wait.
    ASSERT_NO_FATAL_FAILURE(open_http_relay(client, upstream, 4096));

    std::string down(1 << 20, '\0'), up(1 << 20, '\0');
    for (size_t i = 0; i < down.size(); ++i) {
        down[i] = static_cast<char>(i * 31 + i / 8192);
        up[i] = static_cast<char>(i * 17 + i / 4096);
    }
    std::thread site([&] { send_all(upstream.get(), down); });
    std::thread user([&] { send_all(client.get(), up); });
    Received at_client;
    std::thread reader([&] { at_client = read_from(client.get(), kDeadline, down.size()); });
    Received at_site = read_from(upstream.get(), kDeadline, up.size());
    site.join();
    user.join();
    reader.join();
    ASSERT_EQ(at_client.bytes.size(), down.size());
    EXPECT_TRUE(at_client.bytes == down);
    ASSERT_EQ(at_site.bytes.size(), up.size());
    EXPECT_TRUE(at_site.bytes == up);

    std::this_thread::sleep_for(50ms);
    struct Way {
        int from, to;
    };
    for (Way way : {Way{upstream.get(), client.get()}, Way{client.get(), upstream.get()}}) {
        send_all(way.from, "after the pause");
        EXPECT_EQ(read_from(way.to, kDeadline, 15).bytes, "after the pause");
    }
}

// A site that waits for the rest of a request before it answers (a body sent after a pause)
// still gets it: the relay does not wait for the site to speak first.
TEST_F(ProxyTest, TheClientsLaterBytesReachASiteThatHasNotAnswered) {
    UniqueFd client, upstream;
    ASSERT_NO_FATAL_FAILURE(open_http_relay(client, upstream));
    std::this_thread::sleep_for(100ms);
    const std::string body(3 * 8192 + 17, 'b');
    send_all(client.get(), body);
    EXPECT_EQ(read_from(upstream.get(), kDeadline, body.size()).bytes, body);

    const std::string answer = "HTTP/1.1 204 No Content\r\n\r\n";
    send_all(upstream.get(), answer);
    EXPECT_EQ(read_from(client.get(), kDeadline, answer.size()).bytes, answer);
}

// An error in one direction ends the relay: the other direction, idle on a silent client,
// must not keep the client's connection open.
TEST_F(ProxyTest, AResetUpstreamEndsTheRelayWhileTheClientIsSilent) {
    UniqueFd client, upstream;
    ASSERT_NO_FATAL_FAILURE(open_http_relay(client, upstream));
    send_all(upstream.get(), "HTTP/1.1 200 OK\r\n");
    EXPECT_EQ(read_from(client.get(), kDeadline, 17).bytes, "HTTP/1.1 200 OK\r\n");

    const linger abort_on_close{1, 0};
    ::setsockopt(upstream.get(), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
    upstream.reset();  // a reset, not an end of stream
    Received got = read_from(client.get(), kDeadline);
    EXPECT_TRUE(got.closed) << "the client's connection outlived the failed relay";
    EXPECT_EQ(got.bytes, "");
}

TEST_F(ProxyTest, AResetClientEndsTheRelayWhileTheSiteIsSilent) {
    UniqueFd client, upstream;
    ASSERT_NO_FATAL_FAILURE(open_http_relay(client, upstream));
    const linger abort_on_close{1, 0};
    ::setsockopt(client.get(), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
    client.reset();
    EXPECT_TRUE(read_from(upstream.get(), kDeadline).closed)
        << "the site's connection outlived the failed relay";
}

TEST_F(ProxyTest, DoesNotRelayToLoopbackOrSinkAnswers) {
    hosts_->replace({"loop.example", "gone.example"});
    dns_.answers["loop.example"] = {"127.0.0.1", "::1", "0.0.0.0", "169.254.9.9",
                                    "::ffff:127.0.0.2"};
    UniqueFd origin = listen_tcp(kOriginAddress, 80);
    start();

    for (const char* host : {"loop.example", "gone.example"}) {  // gone: the look-up fails
        UniqueFd client = connect_tcp("127.0.0.1", 80);
        ASSERT_TRUE(client);
        send_all(client.get(), "GET / HTTP/1.1\r\nHost: " + std::string(host) + "\r\n\r\n");
        Received got = read_from(client.get(), kDeadline);
        EXPECT_TRUE(got.closed) << host;
        EXPECT_EQ(got.bytes, "") << host;
    }
    EXPECT_FALSE(accept_within(origin.get(), 100ms));
}

TEST_F(ProxyTest, GivesUpOnAnUnansweredConnect) {
    hosts_->replace({"silent.example"});
    dns_.answers["silent.example"] = {kBlackHoleAddress};
    ProxyOptions o = options();
    o.connect_limit = 300ms;
    start(o);

    UniqueFd client = connect_tcp("127.0.0.1", 443);
    ASSERT_TRUE(client);
    const Clock::time_point t0 = Clock::now();
    send_all(client.get(), test_hello::client_hello({test_hello::sni("silent.example")}));
    Received got = read_from(client.get(), kDeadline);
    const auto elapsed = Clock::now() - t0;
    EXPECT_TRUE(got.closed);
    EXPECT_EQ(got.bytes, "");
    EXPECT_GE(elapsed, 250ms);
    EXPECT_LT(elapsed, o.connect_limit + 3s);  // the limit, give or take a late timer
}

TEST_F(ProxyTest, ConnectionsPastTheSharedCapAreClosedAtOnce) {
    ProxyOptions o = options();
    o.connection_cap = 2;
    o.sniff_limit = kLongLimit;
    start(o);

    // One connection on each port takes the two permits, once both are accepted.
    UniqueFd held_http = connect_tcp("127.0.0.1", 80);
    UniqueFd held_tls = connect_tcp("127.0.0.1", 443);
    ASSERT_TRUE(held_http && held_tls);
    ASSERT_TRUE(wait_accepted(80) && wait_accepted(443));

    for (int i = 0; i < 2; ++i) {
        UniqueFd refused = connect_tcp("127.0.0.1", 80);
        ASSERT_TRUE(refused);
        const Clock::time_point t0 = Clock::now();
        Received got = read_from(refused.get(), kDeadline);
        EXPECT_TRUE(got.closed);
        EXPECT_EQ(got.bytes, "");
        EXPECT_LT(Clock::now() - t0, kPrompt);
    }
    const std::string warning =
        "loopback proxy at its connection cap — connections refused; blocking is unaffected";
    auto warnings = await_log_lines(warning, 1);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find(" WARN wrenmoored::listener: "), std::string::npos);
    EXPECT_NE(warnings[0].find("refused=1 cap=2"), std::string::npos);

    // The other listener keeps its own warning state.
    UniqueFd refused_tls = connect_tcp("127.0.0.1", 443);
    EXPECT_TRUE(read_from(refused_tls.get(), kDeadline).closed);
    EXPECT_EQ(await_log_lines(warning, 2).size(), 2u);

    // A permit comes back when its connection ends: the proxy closes that one, and then lets
    // its permit go, so a new connection is served soon after (and until then closed unread).
    ::shutdown(held_http.get(), SHUT_WR);
    EXPECT_TRUE(read_from(held_http.get(), kDeadline).closed);
    EXPECT_EQ(first_served_refusal(), kRefusal);
}

// A relay holds its connection's permit until both of its ends are gone, whichever end spoke
// first, and not a moment longer: with a cap of one, the next connection is answered.
TEST_F(ProxyTest, AFinishedRelayGivesItsPermitBack) {
    hosts_->replace({"pass.example"});
    UniqueFd origin = listen_tcp(kOriginAddress, 80);
    ASSERT_TRUE(origin);
    ProxyOptions o = options();
    o.connection_cap = 1;
    start(o);
    const std::string request = "GET / HTTP/1.1\r\nHost: pass.example\r\n\r\n";
    for (bool client_first : {false, true}) {
        SCOPED_TRACE(client_first ? "the client spoke first" : "the site spoke first");
        UniqueFd client = connect_tcp("127.0.0.1", 80);
        ASSERT_TRUE(client);
        send_all(client.get(), request);
        UniqueFd upstream = accept_within(origin.get(), kDeadline);
        ASSERT_TRUE(upstream);
        ASSERT_EQ(read_from(upstream.get(), kDeadline, request.size()).bytes, request);
        if (client_first) {
            send_all(client.get(), "more");
            ASSERT_EQ(read_from(upstream.get(), kDeadline, 4).bytes, "more");
        }
        send_all(upstream.get(), "answer");
        upstream.reset();
        Received got = read_from(client.get(), kDeadline);
        EXPECT_TRUE(got.closed);
        EXPECT_EQ(got.bytes, "answer");
        client.reset();

        // Until the proxy has seen the client go, a new connection may still be refused at the
        // cap (closed unread); soon after, it is served.
        EXPECT_EQ(first_served_refusal(), kRefusal);
    }
}

TEST_F(ProxyTest, ReleaseFreesThePortsAndRunningRelaysGoOn) {
    hosts_->replace({"pass.example"});
    UniqueFd origin = listen_tcp(kOriginAddress, 80);
    start();

    const std::string request = "GET / HTTP/1.1\r\nHost: pass.example\r\n\r\n";
    UniqueFd client = connect_tcp("127.0.0.1", 80);
    send_all(client.get(), request);
    UniqueFd upstream = accept_within(origin.get(), kDeadline);
    ASSERT_TRUE(upstream);
    EXPECT_EQ(read_from(upstream.get(), kDeadline, request.size()).bytes, request);

    release();
    EXPECT_EQ(log_lines_with("loopback proxy released its ports").size(), 1u);
    errno = 0;
    EXPECT_FALSE(connect_tcp("127.0.0.1", 80));
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_TRUE(listen_tcp("127.0.0.1", 80));
    EXPECT_TRUE(listen_tcp("127.0.0.1", 443));

    send_all(client.get(), "more from the client");
    EXPECT_EQ(read_from(upstream.get(), kDeadline, 20).bytes, "more from the client");
    send_all(upstream.get(), "more from the site");
    EXPECT_EQ(read_from(client.get(), kDeadline, 18).bytes, "more from the site");

    // And a proxy can be set up again on the same ports.
    proxy_ = set_up_loopback_proxy(io_.get_executor(), *pool_, hosts_, options());
    EXPECT_TRUE(proxy_.bound());
}

TEST_F(ProxyTest, ABusyPortLeavesTheProxyUnbound) {
    struct Case {
        uint16_t busy;
        uint16_t left_free;
    };
    for (Case c : {Case{80, 443}, Case{443, 80}}) {
        log_->clear();
        UniqueFd squatter = listen_tcp("127.0.0.1", c.busy);
        ASSERT_TRUE(squatter);
        LoopbackProxy proxy = set_up_loopback_proxy(io_.get_executor(), *pool_, hosts_, options());
        EXPECT_FALSE(proxy.bound());
        auto first = log_lines_with("could not bind loopback port — proxy degraded");
        ASSERT_EQ(first.size(), 1u);
        EXPECT_NE(first[0].find("port=" + std::to_string(c.busy)), std::string::npos);
        EXPECT_NE(first[0].find("wrenmoored::listener"), std::string::npos);
        EXPECT_EQ(log_lines_with("WARN wrenmoored::enforce: loopback proxy could not bind both "
                                 "ports — blocked domains fall back to 0.0.0.0; blocking is "
                                 "unaffected")
                      .size(),
                  1u);
        EXPECT_TRUE(log_lines_with("listening on").empty());
        // Port 443 is not tried after 80 failed; 80 is closed again after 443 failed.
        EXPECT_TRUE(listen_tcp("127.0.0.1", c.left_free)) << c.left_free;
    }
}

}  // namespace
}  // namespace wm
