// The release check's reading of the feed and real fetches from local servers of the test's
// own: plain HTTP through WRENMOORE_UPDATE_URL, HTTPS with a test authority handed to the
// fetch, a stand-in proxy. Nothing leaves the loopback interface.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "gui/commands/update_info.hpp"
#include "gui/services/subprocess.hpp"
#include "gui/services/update_check.hpp"
#include "gui/services/update_fetch.hpp"

namespace wm::gui {
namespace {

namespace fs = std::filesystem;
// A std::string, so that the expected texts below can be joined with +.
const std::string kSite(kSiteHost);

FetchError other(std::string text) {
    return {FetchError::Kind::Other, 0, std::move(text)};
}
FetchError network(std::string text) {
    return {FetchError::Kind::Network, 0, std::move(text)};
}
// Gives back a marker text when the fetch succeeded, so an unexpected release shows up in the
// failure output instead of std::get throwing.
FetchError error_of(const FetchResult& r) {
    if (const auto* e = std::get_if<FetchError>(&r)) return *e;
    return {FetchError::Kind::Other, 0, "<no error: a release>"};
}

// Proxy settings of the machine running the tests would send the loopback fetches elsewhere.
const bool kProxiesCleared = [] {
    // This runs during static initialisation, before main starts a test or a thread, so no fetch
    // can see the old values.
    for (const char* name : {"http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy",
                             "NO_PROXY", "no_proxy"})
        ::unsetenv(name);
    return true;
}();

// Sets an environment variable for one scope; unset when `value` is null.
class EnvScope {
  public:
    // The environment belongs to the whole process, so the scope must last until the code that
    // reads the variable has run. Nested scopes for one name unwind in reverse order, each putting
    // back what it found.
    EnvScope(const char* name, const char* value) : name_(name) {
        // The value is copied before setenv can invalidate the pointer.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~EnvScope() {
        if (old_)
            ::setenv(name_.c_str(), old_->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }

  private:
    std::string name_;
    // Empty means the variable was not set, which differs from being set to an empty string; the
    // destructor restores either state.
    std::optional<std::string> old_;
};

// A loopback TCP listener whose connections a handler serves, one thread per connection.
class RawServer {
  public:
    // The port is left at zero, so the kernel picks a free one and getsockname reads it back.
    // Listening starts before the constructor returns, so a client may connect at once and wait in
    // the queue.
    explicit RawServer(std::function<void(int fd)> handler) : handler_(std::move(handler)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 16);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Started last, when the socket and the port that the thread relies on are in place.
        thread_ = std::thread([this] { serve(); });
    }
    // The order matters: the accept loop must have ended before workers_ is walked, since that
    // loop appends to it. The destructor then waits for each handler to return, so a handler that
    // never ends would block it.
    ~RawServer() {
        stop_ = true;
        thread_.join();
        for (std::thread& t : workers_)
            t.join();
        ::close(fd_);
    }
    int port() const { return port_; }

    // Reads up to the end of a request head.
    static std::string read_head(int fd) {
        // Reading one byte at a time leaves whatever follows the blank line in the socket, which a
        // tunnel needs. A closed connection ends the loop too, and the partial head is returned.
        std::string head;
        char c;
        while (head.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1)
            head += c;
        return head;
    }
    static void send_all(int fd, std::string_view data) {
        while (!data.empty()) {
            // MSG_NOSIGNAL turns a peer that has hung up into an error return; otherwise SIGPIPE
            // would end the test process. A short send is normal, so the loop drops what went out
            // and continues with the rest.
            const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            data.remove_prefix(static_cast<size_t>(n));
        }
    }

  private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The 20 ms timeout lets the loop look at stop_ regularly; a plain blocking accept
            // would leave the destructor waiting for another client.
            if (::poll(&p, 1, 20) <= 0) continue;
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            // The descriptor is captured by value because c is gone by the next turn of the loop.
            // The worker closes it after the handler returns, so handlers must not close it
            // themselves.
            workers_.emplace_back([this, c] {
                handler_(c);
                ::close(c);
            });
        }
    }
    std::function<void(int)> handler_;
    int fd_ = -1;
    int port_ = 0;
    // Atomic because the destructor sets it on one thread while serve reads it on another.
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::vector<std::thread> workers_;
};

// A stand-in proxy: relays CONNECT tunnels to the loopback port asked for, and answers a plain
// request for an absolute address itself with `feed`. Records each request's first line.
class StandInProxy {
  public:
    explicit StandInProxy(std::string feed)
        : feed_(std::move(feed)), server_([this](int fd) { serve(fd); }) {}
    std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
    // Returns a copy made under the lock, since connection threads may still be adding lines.
    std::vector<std::string> requests() {
        std::lock_guard lk(m_);
        return requests_;
    }

  private:
    void serve(int fd) {
        const std::string head = RawServer::read_head(fd);
        const std::string line = head.substr(0, head.find("\r\n"));
        {
            // Recorded before anything is sent back, so a client that has its reply will find its
            // request in the list.
            std::lock_guard lk(m_);
            requests_.push_back(line);
        }
        // No onward connection is made here, so a release with the version from feed_ proves that
        // the proxy answered.
        if (!line.starts_with("CONNECT ")) {
            RawServer::send_all(fd,
                                "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                "Content-Length: " +
                                    std::to_string(feed_.size()) + "\r\nConnection: close\r\n\r\n" +
                                    feed_);
            return;
        }
        // For "CONNECT localhost:4433 HTTP/1.1" the target starts at 8 and the next space is at
        // 22, so 14 characters give "localhost:4433" and the part after the last colon gives 4433.
        // The host name is not used: the tunnel goes to loopback whatever it says.
        const std::string target = line.substr(8, line.find(' ', 8) - 8);
        const int port = std::stoi(target.substr(target.rfind(':') + 1));
        const int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(up);
            // The worker closes the client's connection, so the client gets no reply to its
            // CONNECT.
            return;
        }
        // Sent only once the onward connection stands. From here on bytes pass unchanged, so the
        // TLS handshake takes place between the client and the real server.
        RawServer::send_all(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
        char buf[16384];
        for (;;) {
            pollfd p[2] = {{fd, POLLIN, 0}, {up, POLLIN, 0}};
            // Five seconds without traffic in either direction end the tunnel, so a forgotten
            // connection cannot hold up the server's destructor for good.
            if (::poll(p, 2, 5000) <= 0) break;
            // When both sides are ready the client's bytes go first, and the other side is picked
            // up by the next poll. A hang-up also sets revents; read then returns 0 and the loop
            // ends.
            const int from = (p[0].revents != 0) ? fd : up;
            const ssize_t n = ::read(from, buf, sizeof buf);
            if (n <= 0) break;
            RawServer::send_all(from == fd ? up : fd,
                                std::string_view(buf, static_cast<size_t>(n)));
        }
        ::close(up);
    }
    std::string feed_;
    std::mutex m_;
    std::vector<std::string> requests_;
    // Declared last on purpose of lifetime: it is built after the feed, the mutex and the list its
    // threads use, and destroyed before them, joining those threads first.
    RawServer server_;
};

// A loopback port that nothing listens on.
int closed_port() {
    // The socket is bound to get a number from the kernel but never listens, so a later connection
    // to that port is refused.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// The listening thread needs a moment to start. Waiting for it means that a later stop() meets a
// running server. It gives up silently after 1000 rounds of 10 ms, about ten seconds.
void wait_running(httplib::Server& s) {
    for (int i = 0; i < 1000 && !s.is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

TEST(Versions, NewerThan) {
    // A release is newer than its own release candidate.
    EXPECT_TRUE(compare_versions("1.0.0", "1.0.0-rc.1"));
    // The prefix is ignored in either case, and equal versions are not newer.
    EXPECT_FALSE(compare_versions("V1.2.3", "1.2.3"));
    // Text that is no version never counts as newer.
    EXPECT_FALSE(compare_versions("abc", "1.0.0"));
    EXPECT_TRUE(compare_versions(" v0.7.0 ", "0.6.1"));
    EXPECT_FALSE(compare_versions("0.6.1", "0.7.0"));
    // The limit is 300 characters, and the ellipsis comes on top of it: 301 characters lose one
    // and gain the mark, while exactly 300 stay as they are.
    EXPECT_EQ(truncate_chars(std::string(500, 'e')), std::string(300, 'e') + "\u2026");
    EXPECT_EQ(truncate_chars(std::string(300, 'e')), std::string(300, 'e'));
    EXPECT_EQ(truncate_chars(std::string(301, 'e')), std::string(300, 'e') + "\u2026");
}

TEST(FeedReading, VersionRules) {
    auto feed = [](std::string_view body) { return read_release_feed(body); };
    EXPECT_EQ(feed(R"({"version":"v1.2.3"})"), FetchResult(FeedRelease{"1.2.3", {}, {}}));
    EXPECT_EQ(feed(R"({"version":" V2.0.0-rc.1 "})"),
              FetchResult(FeedRelease{"2.0.0-rc.1", {}, {}}));
    // Two numbers are not enough for a version; the message quotes the value.
    EXPECT_EQ(feed(R"({"version":"1.2"})"), FetchResult(other("bad version \"1.2\"")));
    // The message shows the value as received, with its outer spaces, and escapes quotes and the
    // newline so that it stays on one line.
    EXPECT_EQ(feed(R"({"version":" 1.2 \"x\"\n"})"),
              FetchResult(other("bad version \" 1.2 \\\"x\\\"\\n\"")));
    // Sixty-five ones are no valid version either, so this text shows that the length is checked
    // before the form.
    EXPECT_EQ(feed("{\"version\":\"" + std::string(65, '1') + "\"}"),
              FetchResult(other("version field too long")));
    // A number in place of a string is reported just like a missing member.
    EXPECT_EQ(feed(R"({"version":1})"), FetchResult(other("no version field")));
    EXPECT_EQ(feed(R"({"published":"x"})"), FetchResult(other("no version field")));
    EXPECT_EQ(feed("[1]"), FetchResult(other("not a JSON object")));
    const FetchError broken = error_of(feed("{\"version\":"));
    // The middle of the message is the parser's own wording, so only its start and the position
    // are pinned down.
    EXPECT_TRUE(broken.text.starts_with("not JSON: ")) << broken.text;
    EXPECT_NE(broken.text.find(" at line 1 column "), std::string::npos) << broken.text;
}

TEST(FeedReading, OptionalMembersAreDroppedNotFatal) {
    // std::get throws when the feed was refused, so a bad optional member that spoiled the whole
    // release would fail the test here.
    auto release = [&](const std::string& members) {
        return std::get<FeedRelease>(read_release_feed("{\"version\":\"0.7.0\"," + members + "}"));
    };
    // Outer spaces are trimmed from both members, and a www subdomain of the site is accepted.
    FeedRelease good = release("\"published\":\" 2025-01-02 \",\"notes_url\":\" https://www." +
                               kSite + "/notes/0.7.0 \"");
    EXPECT_EQ(good.published, "2025-01-02");
    EXPECT_EQ(good.notes_url, "https://www." + kSite + "/notes/0.7.0");
    EXPECT_EQ(release("\"notes_url\":\"https://" + kSite + "/n\"").notes_url,
              "https://" + kSite + "/n");
    // Sixty-four characters are kept; the 65 tried further down are dropped.
    EXPECT_EQ(release("\"published\":\"" + std::string(64, 'x') + "\"").published,
              std::string(64, 'x'));
    for (const std::string& bad :
         {"https://" + kSite + "/a b", "https://evil.example/" + kSite + "/",
          "HTTPS://" + kSite + "/x", "https://" + kSite, "http://" + kSite + "/x",
          "https://" + kSite + "/" + std::string(2049 - 9 - kSite.size(), 'a'),
          "https://" + kSite + ".evil/x", "https://" + kSite + "/\x7f"})
        EXPECT_EQ(release("\"notes_url\":\"" + bad + "\"").notes_url, std::nullopt) << bad;
    EXPECT_EQ(release("\"published\":\"" + std::string(65, 'x') + "\"").published, std::nullopt);
    // Nothing is left after trimming, which counts as no date.
    EXPECT_EQ(release("\"published\":\"   \"").published, std::nullopt);
    EXPECT_EQ(release("\"published\":7").published, std::nullopt);
}

TEST(FeedReading, Messages) {
    // This kind builds its message from the status number; the others leave that at 0 and use the
    // text.
    EXPECT_EQ((FetchError{FetchError::Kind::NoInfo, 503, {}}).message(),
              kSite + " has no update information yet (HTTP 503)");
    EXPECT_EQ(
        (FetchError{FetchError::Kind::Tls, 0, "bad cert"}).message(),
        "secure connection to " + kSite + " failed (bad cert) \u2014 a TLS-intercepting proxy?");
    EXPECT_EQ(other("HTTP 403").message(), "unexpected reply from " + kSite + " (HTTP 403)");
    // The text is cut to 300 characters before it goes into the sentence, so the closing words
    // survive however long the cause is.
    EXPECT_EQ(network(std::string(400, 'x')).message(),
              "Could not reach " + kSite + " (" + std::string(300, 'x') + "\u2026). Will retry.");
}

TEST(FeedReading, ClientFailureClasses) {
    auto kind_text = [](int code, long os_errno) {
        // The third argument is the client's own description. It comes back only where the code
        // and the system error have no wording of their own.
        FetchError e = http_error_text(code, os_errno, "desc");
        return std::pair{e.kind, e.text};
    };
    using K = FetchError::Kind;
    const std::pair<K, std::string> refused{K::Network, "connection failed"};
    const std::pair<K, std::string> timed_out{K::Network, "timed out after 10 s"};
    EXPECT_EQ(kind_text(6 /* couldn't resolve host */, 0),
              std::pair(K::Network, std::string("host not found")));
    EXPECT_EQ(kind_text(7 /* couldn't connect */, ECONNREFUSED), refused);
    EXPECT_EQ(kind_text(28 /* timed out */, 0), timed_out);
    // A connection lost while receiving gets the same text as one refused at the start.
    for (long e : {ECONNRESET, EHOSTUNREACH, ENETUNREACH, ECONNABORTED, ENOTCONN, ENETDOWN, EPIPE})
        EXPECT_EQ(kind_text(56 /* receive error */, e), refused) << e;
    EXPECT_EQ(kind_text(55 /* send error */, EPIPE), refused);
    // On a receive error EAGAIN means that no data came in time, so it is worded as a timeout just
    // like ETIMEDOUT.
    EXPECT_EQ(kind_text(56, EAGAIN), timed_out);
    EXPECT_EQ(kind_text(56, ETIMEDOUT), timed_out);
    // An unlisted system error keeps the client's description but remains a network failure.
    EXPECT_EQ(kind_text(56, EIO), std::pair(K::Network, std::string("desc")));
    EXPECT_EQ(kind_text(60 /* peer verification */, 0), std::pair(K::Tls, std::string("desc")));
    EXPECT_EQ(kind_text(35 /* TLS handshake */, 0), std::pair(K::Tls, std::string("desc")));
    // Failures that are neither network nor TLS trouble fall into the general class.
    EXPECT_EQ(kind_text(47 /* too many redirects */, 0), std::pair(K::Other, std::string("desc")));
    EXPECT_EQ(kind_text(1 /* unsupported protocol */, 0), std::pair(K::Other, std::string("desc")));
    EXPECT_EQ(kind_text(3 /* malformed address */, 0), std::pair(K::Other, std::string("desc")));
}

// Test authorities and server certificates for localhost, made once per run: one signed by a
// test authority, one that signs itself.
class FetchTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = fs::temp_directory_path() / ("wm-fetch-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        const std::string d = dir_.string();
        // A failing ASSERT_TRUE leaves only this lambda, so the commands after it still run.
        // argv[1] is the openssl subcommand and tells them apart in the output.
        auto run = [](std::vector<std::string> argv) {
            ChildOutcome c = run_child(argv);
            ASSERT_TRUE(c.succeeded()) << argv[1] << ": " << c.err;
        };
        // Signing a request takes its extensions from this file, and clients check the host
        // against these names. The temporary stream closes at once, before openssl reads it.
        std::ofstream(dir_ / "ext") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
        // -nodes leaves the keys without a passphrase, so the servers can load them unattended.
        const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt",
                                             "ec_paramgen_curve:prime256v1", "-nodes"};
        // Both lists are taken by value, so the key options can be inserted between the subcommand
        // and the remaining arguments without changing the caller's.
        auto with = [&](std::vector<std::string> head, std::vector<std::string> tail) {
            head.insert(head.end(), ec.begin(), ec.end());
            head.insert(head.end(), tail.begin(), tail.end());
            return head;
        };
        // These two extensions mark the certificate as one that may sign others; verification
        // would not accept it as an issuer without them.
        run(with({"openssl", "req", "-x509"},
                 {"-keyout", d + "/ca.key", "-out", d + "/ca.pem", "-days", "2", "-subj",
                  "/CN=Wrenmoore Test Authority", "-addext", "basicConstraints=critical,CA:TRUE",
                  "-addext", "keyUsage=critical,keyCertSign"}));
        run(with({"openssl", "req"},
                 {"-keyout", d + "/srv.key", "-out", d + "/srv.csr", "-subj", "/CN=localhost"}));
        // Needs the authority's key and the request, so it must follow the two commands above.
        run({"openssl", "x509", "-req", "-in", d + "/srv.csr", "-CA", d + "/ca.pem", "-CAkey",
             d + "/ca.key", "-CAcreateserial", "-out", d + "/srv.pem", "-days", "2", "-extfile",
             d + "/ext"});
        // It carries the same names as the signed one, so a refusal comes from missing trust and
        // not from a wrong host name.
        run(with({"openssl", "req", "-x509"},
                 {"-keyout", d + "/self.key", "-out", d + "/self.pem", "-days", "2", "-subj",
                  "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"}));
        std::ifstream in(dir_ / "ca.pem");
        // Kept as text because the fetch takes its roots as PEM data and not as a path.
        ca_ = std::string(std::istreambuf_iterator<char>(in), {});
    }
    static void TearDownTestSuite() { fs::remove_all(dir_); }

    void SetUp() override {
        server_ = std::make_unique<httplib::SSLServer>((dir_ / "srv.pem").c_str(),
                                                       (dir_ / "srv.key").c_str());
        auto& s = *server_;
        s.Get("/ok", [this](const httplib::Request& req, httplib::Response& res) {
            // Handlers run on the server's threads while the test reads these fields, so both
            // sides take the lock.
            std::lock_guard lk(m_);
            seen_agent_ = req.get_header_value("User-Agent");
            seen_accept_ = req.get_header_value("Accept");
            res.set_content(R"({"version":" V2.0.0-rc.1 ","published":"2025-03-01"})",
                            "application/json");
        });
        // The number is how many more hops follow before the one to /ok: /hop/2 leads to /hop/1,
        // /hop/0 and /ok, which makes three redirects.
        s.Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            int n = std::stoi(req.matches[1]);
            res.set_redirect(n == 0 ? "/ok" : "/hop/" + std::to_string(n - 1));
        });
        // Nothing listens at the target, so a client that did follow would report a network
        // failure, which the test can tell from a refusal.
        s.Get("/to-plain", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("http://127.0.0.1:" + std::to_string(closed_port()) + "/ok");
        });
        // Binding comes before the thread starts, so port_ is known to the test without waiting.
        port_ = s.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        wait_running(*server_);
    }
    void TearDown() override {
        // stop() makes listen_after_bind return, and only then can the join finish.
        server_->stop();
        thread_.join();
    }
    // Uses the name localhost, which the certificate lists.
    std::string url(const std::string& path) const {
        return "https://localhost:" + std::to_string(port_) + path;
    }
    FetchResult fetch(const std::string& path, std::string_view roots) {
        return fetch_release_feed({url(path), "Wrenmoore/0.6.1 (linux)", roots});
    }
    FetchResult fetch(const std::string& path) { return fetch(path, ca_); }

    // Static because the certificates are made once for the whole suite, while each test gets a
    // fresh server.
    static inline fs::path dir_;
    static inline std::string ca_;
    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex m_;
    std::string seen_agent_, seen_accept_;
};

TEST_F(FetchTest, ReadsTheFeedWithItsHeaders) {
    EXPECT_EQ(fetch("/ok"), FetchResult(FeedRelease{"2.0.0-rc.1", "2025-03-01", {}}));
    std::lock_guard lk(m_);
    EXPECT_EQ(seen_agent_, "Wrenmoore/0.6.1 (linux)");
    EXPECT_EQ(seen_accept_, "application/json");
}

TEST_F(FetchTest, ThreeRedirectsAreFollowedAndAFourthIsRefused) {
    EXPECT_EQ(fetch("/hop/2"), FetchResult(FeedRelease{"2.0.0-rc.1", "2025-03-01", {}}));
    // /hop/3 needs four redirects. Only the word "redirect" is checked, since the rest is the
    // client's wording.
    const FetchError too_many = error_of(fetch("/hop/3"));
    EXPECT_EQ(too_many.kind, FetchError::Kind::Other);
    EXPECT_NE(too_many.text.find("redirect"), std::string::npos) << too_many.text;
}

TEST_F(FetchTest, AnHttpsFeedNeverGoesToPlainHttp) {
    for (const std::string& address :
         {url("/to-plain"), "HTTPS://localhost:" + std::to_string(port_) + "/to-plain"}) {
        const FetchError e = error_of(fetch_release_feed({address, "ua", ca_}));
        // Following the redirect would end at the closed port with kind Network, so Other shows
        // that it was refused.
        EXPECT_EQ(e.kind, FetchError::Kind::Other) << address << ": " << e.text;
    }
}

TEST_F(FetchTest, OnlyTheGivenRootsAreTrusted) {
    // The built-in roots do not hold the test authority, and no variable adds it.
    ASSERT_FALSE(builtin_root_certificates().empty());
    EXPECT_NE(builtin_root_certificates().find("-----BEGIN CERTIFICATE-----"), std::string::npos);
    const std::string ca = (dir_ / "ca.pem").string();
    // These are the usual variables for adding trust roots from outside. Each leads to the test
    // authority, so the fetch would succeed if one of them were obeyed.
    EnvScope file("SSL_CERT_FILE", ca.c_str());
    EnvScope cert_dir("SSL_CERT_DIR", dir_.c_str());
    EnvScope curl_bundle("CURL_CA_BUNDLE", ca.c_str());
    const FetchError e = error_of(fetch("/ok", builtin_root_certificates()));
    EXPECT_EQ(e.kind, FetchError::Kind::Tls) << e.text;
    // The cause is the TLS library's wording, so the text just received is reused.
    EXPECT_EQ(e.message(), "secure connection to " + kSite + " failed (" + e.text +
                               ") \u2014 a TLS-intercepting proxy?");
}

TEST_F(FetchTest, ASelfSignedServerIsATlsFailure) {
    httplib::SSLServer self((dir_ / "self.pem").c_str(), (dir_ / "self.key").c_str());
    self.Get("/ok", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"version":"9.9.9"})", "application/json");
    });
    const int port = self.bind_to_any_port("127.0.0.1");
    std::thread t([&] { self.listen_after_bind(); });
    wait_running(self);
    const std::string cert = (dir_ / "self.pem").string();
    FetchResult r;
    {
        // The variable names the very certificate the server presents, and must still have no
        // effect. The inner block ends the setting right after the fetch.
        EnvScope file("SSL_CERT_FILE", cert.c_str());
        r = fetch_release_feed({"https://localhost:" + std::to_string(port) + "/ok", "ua",
                                builtin_root_certificates()});
    }
    // The thread must be joined before it is destroyed, since destroying a joinable std::thread
    // ends the process.
    self.stop();
    t.join();
    EXPECT_EQ(error_of(r).kind, FetchError::Kind::Tls) << error_of(r).text;
}

TEST_F(FetchTest, ThroughAConnectProxy) {
    StandInProxy proxy(R"({"version":"6.6.6"})");
    EnvScope https("HTTPS_PROXY", proxy.url().c_str());
    // The lower-case name is cleared so that HTTPS_PROXY alone decides.
    EnvScope https_lower("https_proxy", nullptr);
    EnvScope none("NO_PROXY", nullptr);
    EnvScope none_lower("no_proxy", nullptr);
    // The version is the server's and not the proxy's 6.6.6: the proxy only carried the encrypted
    // bytes.
    EXPECT_EQ(fetch("/ok"), FetchResult(FeedRelease{"2.0.0-rc.1", "2025-03-01", {}}));
    EXPECT_EQ(proxy.requests(),
              std::vector<std::string>{"CONNECT localhost:" + std::to_string(port_) + " HTTP/1.1"});
}

TEST(PlainFeed, ProxiesAndNoProxy) {
    httplib::Server s;
    s.Get("/feed", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"version":"0.6.2"})", "application/json");
    });
    const int port = s.bind_to_any_port("127.0.0.1");
    std::thread t([&] { s.listen_after_bind(); });
    wait_running(s);
    const std::string direct = "http://127.0.0.1:" + std::to_string(port) + "/feed";
    // An address where nothing listens: only a proxy can answer it.
    const std::string elsewhere = "http://127.0.0.1:" + std::to_string(closed_port()) + "/feed";
    auto fetch = [](const std::string& url) {
        return fetch_release_feed({url, "ua", builtin_root_certificates()});
    };
    StandInProxy proxy(R"({"version":"6.6.6"})");
    EnvScope unset[] = {{"http_proxy", nullptr},
                        {"ALL_PROXY", nullptr},
                        {"all_proxy", nullptr},
                        {"NO_PROXY", nullptr},
                        {"no_proxy", nullptr}};

    // The baseline without a proxy: the real server answers, and the closed port is refused.
    EXPECT_EQ(fetch(direct), FetchResult(FeedRelease{"0.6.2", {}, {}}));
    EXPECT_EQ(error_of(fetch(elsewhere)), network("connection failed"));
    {
        EnvScope via("http_proxy", proxy.url().c_str());
        // Nothing listens at this address, so version 6.6.6 can only have come from the proxy.
        EXPECT_EQ(fetch(elsewhere), FetchResult(FeedRelease{"6.6.6", {}, {}}));
        // http_proxy is still set in this block, so the server's own version shows that the
        // exception list took the fetch past the proxy.
        EnvScope bypass("NO_PROXY", "127.0.0.1");
        EXPECT_EQ(fetch(direct), FetchResult(FeedRelease{"0.6.2", {}, {}}));
    }
    {
        // The block above has put http_proxy back to unset, so only ALL_PROXY can lead to the
        // proxy here.
        EnvScope via("ALL_PROXY", proxy.url().c_str());
        EXPECT_EQ(fetch(elsewhere), FetchResult(FeedRelease{"6.6.6", {}, {}}));
    }
    // Two requests, one from each block. A direct fetch sent through the proxy would have added a
    // third.
    EXPECT_EQ(proxy.requests(), (std::vector<std::string>{"GET " + elsewhere + " HTTP/1.1",
                                                          "GET " + elsewhere + " HTTP/1.1"}));
    s.stop();
    t.join();
}

// Every outcome of a check against a local plain feed named by WRENMOORE_UPDATE_URL, as the
// Store records it and the view shows it.
class PlainFeedCheck : public ::testing::Test {
  protected:
    void SetUp() override {
        config_ = fs::temp_directory_path() /
                  ("wm-feed-" + std::to_string(::getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an earlier run with the same process id may have left, so each test starts
        // without a saved check.
        fs::remove_all(config_);
        // Returns a handler that holds its own copy of the text, since the handlers are called
        // after SetUp has returned.
        auto body = [](std::string text) {
            return [text](const httplib::Request&, httplib::Response& res) {
                res.set_content(text, "application/json");
            };
        };
        // The body is a valid release on purpose: a check that overlooked the status would record
        // 9.9.9.
        auto status = [](int code) {
            return [code](const httplib::Request&, httplib::Response& res) {
                res.status = code;
                res.set_content("{\"version\":\"9.9.9\"}", "application/json");
            };
        };
        // Spaces after the object are still valid JSON, so only the size differs. The object has
        // 19 characters; for 65536 that means 65517 spaces.
        auto padded = [](size_t size) {
            std::string text = R"({"version":"0.7.0"})";
            return text + std::string(size - text.size(), ' ');
        };
        s_.Get("/ok", body(R"({"version":"v0.7.0","published":"2025-06-01","notes_url":"https://)" +
                           kSite + R"(/notes"})"));
        s_.Get("/404", status(404));
        s_.Get("/500", status(500));
        s_.Get("/503", status(503));
        s_.Get("/403", status(403));
        s_.Get("/204", status(204));
        // Exactly 64 KiB is accepted, and one byte more is refused.
        s_.Get("/exact", body(padded(65536)));
        s_.Get("/big", body(padded(65537)));
        // The provider never reports an end, so the reply stops only when the client hangs up. The
        // size limit must therefore act while reading, not after the whole body is in.
        s_.Get("/endless", [](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("application/json",
                                             [](size_t, httplib::DataSink& sink) {
                                                 static const std::string chunk(16384, ' ');
                                                 return sink.write(chunk.data(), chunk.size());
                                             });
        });
        s_.Get("/notjson", body("{\"version\":"));
        s_.Get("/array", body("[]"));
        s_.Get("/noversion", body(R"({"published":"x"})"));
        s_.Get("/longversion", body("{\"version\":\"" + std::string(65, '1') + "\"}"));
        s_.Get("/badversion", body(R"({"version":"1.2"})"));
        port_ = s_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { s_.listen_after_bind(); });
        wait_running(s_);
    }
    void TearDown() override {
        s_.stop();
        thread_.join();
        fs::remove_all(config_);
    }
    // A Store as the application builds it at start, pointed at `url`.
    std::unique_ptr<Store> store_for(const std::string& url) {
        // Both variables are needed only while the Store is loaded: it keeps the feed address
        // itself, and the scopes restore the environment on return. The config directory also
        // keeps the check away from the user's real settings.
        EnvScope feed("WRENMOORE_UPDATE_URL", url.c_str());
        EnvScope config("XDG_CONFIG_HOME", config_.c_str());
        return load_update_store();
    }
    std::string here(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    // Reads the saved check from disk; an absent file gives an empty string.
    std::string file() const {
        std::ifstream in(config_ / "wrenmoore/update-check.json");
        return {std::istreambuf_iterator<char>(in), {}};
    }

    httplib::Server s_;
    std::thread thread_;
    int port_ = 0;
    fs::path config_;
};

TEST_F(PlainFeedCheck, EveryOutcomeWithItsText) {
    const std::string nope = "Checked just now: ";
    struct Case {
        std::string path;
        std::optional<std::string> check_error;  // none: the release was recorded
    } cases[] = {
        {"/ok", std::nullopt},
        {"/exact", std::nullopt},
        {"/404", kSite + " has no update information yet (HTTP 404)"},
        {"/500", kSite + " has no update information yet (HTTP 500)"},
        {"/503", kSite + " has no update information yet (HTTP 503)"},
        {"/403", "unexpected reply from " + kSite + " (HTTP 403)"},
        {"/204", "unexpected reply from " + kSite + " (HTTP 204)"},
        {"/big", "unexpected reply from " + kSite + " (reply larger than 64 KiB)"},
        {"/endless", "unexpected reply from " + kSite + " (reply larger than 64 KiB)"},
        {"/array", "unexpected reply from " + kSite + " (not a JSON object)"},
        {"/noversion", "unexpected reply from " + kSite + " (no version field)"},
        {"/longversion", "unexpected reply from " + kSite + " (version field too long)"},
        {"/badversion", "unexpected reply from " + kSite + " (bad version \"1.2\")"},
    };
    // Each case loads a new Store, but all share one config directory, so a later Store starts
    // from what the previous case saved.
    for (const Case& c : cases) {
        std::unique_ptr<Store> store = store_for(here(c.path));
        // An error status or a malformed body still completes the check, because the site did
        // reply; only a network failure ends otherwise.
        ASSERT_EQ(perform_update_check(*store, true), CheckOutcome::Completed) << c.path;
        auto s = store->lock();
        EXPECT_EQ(s->prefs.check_error, c.check_error) << c.path;
        // The retry line is kept for network failures, so it stays empty even where check_error is
        // set.
        EXPECT_EQ(s->retry_status, std::nullopt);
        EXPECT_TRUE(s->prefs.last_check_unix.has_value());
        // The time of the check is passed as the current time, so the age is zero and the wording
        // is "just now" however slow the run is.
        const std::string status = build_update_info(*s, *s->prefs.last_check_unix).status;
        if (c.check_error) {
            EXPECT_EQ(status, nope + *c.check_error);
        } else {
            EXPECT_EQ(s->prefs.latest->version, "0.7.0");
            EXPECT_EQ(status, "Checked just now: Wrenmoore 0.7.0 is available.");
        }
    }
    // The first one's release, with its date and link, in the file and in the notice.
    std::unique_ptr<Store> store = store_for(here("/ok"));
    ASSERT_EQ(perform_update_check(*store, true), CheckOutcome::Completed);
    // Read back from disk, so it covers what is saved and not just the Store in memory.
    EXPECT_NE(file().find("\"notes_url\": \"https://" + kSite + "/notes\""), std::string::npos)
        << file();
    EXPECT_EQ(update_info_locked(*store, unix_now()).notice,
              "Wrenmoore 0.7.0 is available (released 2025-06-01) \u2014 you have 0.6.1.");

    std::unique_ptr<Store> broken = store_for(here("/notjson"));
    perform_update_check(*broken, true);
    const std::string error = broken->lock()->prefs.check_error.value_or("");
    EXPECT_TRUE(error.starts_with("unexpected reply from " + kSite + " (not JSON: ")) << error;
    // The text {"version": has 11 characters, and the parser reports the error at the last of
    // them.
    EXPECT_TRUE(error.ends_with(" at line 1 column 11)")) << error;
}

TEST_F(PlainFeedCheck, ANetworkFailureLeavesTheFileAndShowsTheRetryLine) {
    std::unique_ptr<Store> store = store_for(here("/ok"));
    ASSERT_EQ(perform_update_check(*store, true), CheckOutcome::Completed);
    const std::string before = file();
    // The lock is a temporary that is released at the end of the statement, so the next check can
    // take it.
    const uint64_t checked = *store->lock()->prefs.last_check_unix;

    // Only the address changes; the release found by the first check stays in the same Store.
    store->lock()->feed_url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/ok";
    EXPECT_EQ(perform_update_check(*store, true), CheckOutcome::Unreachable);
    // The failed attempt is not written, so the last good check remains on disk byte for byte.
    EXPECT_EQ(file(), before);
    // Two hours later the view still gives the time and release of the good check, with the retry
    // line as its status in place of the check's age.
    const UpdateInfo info = update_info_locked(*store, checked + 7200);
    EXPECT_EQ(info.status, "Could not reach " + kSite + " (connection failed). Will retry.");
    EXPECT_EQ(info.last_check_unix, checked);
    EXPECT_EQ(info.latest->version, "0.7.0");
}

TEST_F(PlainFeedCheck, AReplyCutShort) {
    // The head promises 100 bytes, but 11 follow before the worker closes the connection.
    RawServer cut([](int fd) {
        RawServer::read_head(fd);
        RawServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"version\":");
    });
    const FetchResult r =
        fetch_release_feed({"http://127.0.0.1:" + std::to_string(cut.port()) + "/", "ua",
                            builtin_root_certificates()});
    // The site did answer, so this is not a network failure. The text shows that the missing bytes
    // are noticed before the fragment is read as JSON.
    EXPECT_EQ(error_of(r).kind, FetchError::Kind::Other);
    EXPECT_TRUE(error_of(r).text.starts_with("reply cut short: ")) << error_of(r).text;
}

}  // namespace
}  // namespace wm::gui
