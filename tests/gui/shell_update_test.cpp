// The release check's version rules, its reading of the feed, and real fetches from a local
// HTTPS server of the test's own, signed by a test authority.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "gui/shell/subprocess.hpp"
#include "gui/shell/update_check.hpp"
#include "gui/shell/update_fetch.hpp"

namespace wm::gui {
namespace {

namespace fs = std::filesystem;

void wait_running(httplib::Server& s) {
    for (int i = 0; i < 500 && !s.is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// A loopback port that nothing listens on.
int closed_port() {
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

TEST(Versions, NewerThan) {
    EXPECT_TRUE(compare_versions("1.0.0", "1.0.0-rc.1"));
    EXPECT_FALSE(compare_versions("V1.2.3", "1.2.3"));
    EXPECT_FALSE(compare_versions("abc", "1.0.0"));
    EXPECT_TRUE(compare_versions(" v0.7.0 ", "0.6.1"));
    EXPECT_FALSE(compare_versions("0.6.1", "0.7.0"));
    EXPECT_EQ(truncate_chars(std::string(500, 'e')), std::string(300, 'e') + "\u2026");
    EXPECT_EQ(truncate_chars(std::string(300, 'e')), std::string(300, 'e'));
}

FetchResult feed(std::string_view body) {
    return read_release_feed(body);
}
FetchError other(std::string text) {
    return {FetchError::Kind::Other, 0, std::move(text)};
}

TEST(FeedReading, VersionRules) {
    EXPECT_EQ(feed(R"({"version":"v1.2.3"})"), FetchResult(FeedRelease{"1.2.3", {}, {}}));
    EXPECT_EQ(feed(R"({"version":"1.2"})"), FetchResult(other("bad version \"1.2\"")));
    EXPECT_EQ(feed(R"({"version":" 1.2 \"x\"\n"})"),
              FetchResult(other("bad version \" 1.2 \\\"x\\\"\\n\"")));
    EXPECT_EQ(feed("{\"version\":\"" + std::string(65, '1') + "\"}"),
              FetchResult(other("version field too long")));
    EXPECT_EQ(feed(R"({"version":1})"), FetchResult(other("no version field")));
    EXPECT_EQ(feed(R"({"published":"x"})"), FetchResult(other("no version field")));
    EXPECT_EQ(feed("[1]"), FetchResult(other("not a JSON object")));
    FetchResult broken = feed("{\"version\":");
    ASSERT_TRUE(std::holds_alternative<FetchError>(broken));
    EXPECT_TRUE(std::get<FetchError>(broken).text.starts_with("not JSON: "));
    EXPECT_NE(std::get<FetchError>(broken).text.find(" at line 1 column "), std::string::npos);
}

TEST(FeedReading, OptionalMembersAreDroppedNotFatal) {
    const std::string site(kSiteHost);
    auto release = [&](const std::string& members) {
        FetchResult r = feed("{\"version\":\"0.7.0\"," + members + "}");
        return std::get<FeedRelease>(r);
    };
    FeedRelease good = release("\"published\":\" 2025-01-02 \",\"notes_url\":\" https://www." +
                               site + "/notes/0.7.0 \"");
    EXPECT_EQ(good.published, "2025-01-02");
    EXPECT_EQ(good.notes_url, "https://www." + site + "/notes/0.7.0");
    EXPECT_EQ(release("\"notes_url\":\"https://" + site + "/n\"").notes_url,
              "https://" + site + "/n");
    for (const std::string& bad :
         {"https://" + site + "/a b", "https://evil.example/" + site + "/",
          "HTTPS://" + site + "/x", "https://" + site, "http://" + site + "/x",
          "https://" + site + "/" + std::string(2049, 'a'), "https://" + site + ".evil/x"})
        EXPECT_EQ(release("\"notes_url\":\"" + bad + "\"").notes_url, std::nullopt) << bad;
    EXPECT_EQ(release("\"published\":\"" + std::string(65, 'x') + "\"").published, std::nullopt);
    EXPECT_EQ(release("\"published\":\"   \"").published, std::nullopt);
    EXPECT_EQ(release("\"published\":7").published, std::nullopt);
}

TEST(FeedReading, Messages) {
    const std::string site(kSiteHost);
    EXPECT_EQ((FetchError{FetchError::Kind::NoInfo, 503, {}}).message(),
              site + " has no update information yet (HTTP 503)");
    EXPECT_EQ(
        (FetchError{FetchError::Kind::Tls, 0, "bad cert"}).message(),
        "secure connection to " + site + " failed (bad cert) \u2014 a TLS-intercepting proxy?");
    EXPECT_EQ(other("HTTP 403").message(), "unexpected reply from " + site + " (HTTP 403)");
    EXPECT_EQ((FetchError{FetchError::Kind::Network, 0, std::string(400, 'x')}).message(),
              "Could not reach " + site + " (" + std::string(300, 'x') + "\u2026). Will retry.");
}

TEST(FeedReading, ClientFailureClasses) {
    auto kind_text = [](int code, long os_errno) {
        FetchError e = http_error_text(code, os_errno, "desc");
        return std::pair{e.kind, e.text};
    };
    using K = FetchError::Kind;
    EXPECT_EQ(kind_text(6 /* couldn't resolve host */, 0),
              std::pair(K::Network, std::string("host not found")));
    EXPECT_EQ(kind_text(7 /* couldn't connect */, 111),
              std::pair(K::Network, std::string("connection failed")));
    EXPECT_EQ(kind_text(28 /* timed out */, 0),
              std::pair(K::Network, std::string("timed out after 10 s")));
    EXPECT_EQ(kind_text(56 /* receive error */, ECONNRESET),
              std::pair(K::Network, std::string("connection failed")));
    EXPECT_EQ(kind_text(56, EAGAIN), std::pair(K::Network, std::string("timed out after 10 s")));
    EXPECT_EQ(kind_text(56, EIO), std::pair(K::Network, std::string("desc")));
    EXPECT_EQ(kind_text(60 /* peer verification */, 0), std::pair(K::Tls, std::string("desc")));
    EXPECT_EQ(kind_text(47 /* too many redirects */, 0), std::pair(K::Other, std::string("desc")));
    EXPECT_EQ(kind_text(1 /* unsupported protocol */, 0), std::pair(K::Other, std::string("desc")));
}

// A test authority and a server certificate for localhost, made once per run.
class FetchTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = fs::temp_directory_path() / ("wm-fetch-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        auto run = [](std::vector<std::string> argv) {
            ChildOutcome c = run_child(argv);
            ASSERT_TRUE(c.succeeded()) << argv[1] << ": " << c.err;
        };
        const std::string d = dir_.string();
        std::ofstream(dir_ / "ext") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
        run({"openssl",
             "req",
             "-x509",
             "-newkey",
             "ec",
             "-pkeyopt",
             "ec_paramgen_curve:prime256v1",
             "-nodes",
             "-keyout",
             d + "/ca.key",
             "-out",
             d + "/ca.pem",
             "-days",
             "2",
             "-subj",
             "/CN=Wrenmoore Test Authority",
             "-addext",
             "basicConstraints=critical,CA:TRUE",
             "-addext",
             "keyUsage=critical,keyCertSign"});
        run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-keyout", d + "/srv.key", "-out", d + "/srv.csr", "-subj",
             "/CN=localhost"});
        run({"openssl", "x509", "-req", "-in", d + "/srv.csr", "-CA", d + "/ca.pem", "-CAkey",
             d + "/ca.key", "-CAcreateserial", "-out", d + "/srv.pem", "-days", "2", "-extfile",
             d + "/ext"});
        std::ifstream in(dir_ / "ca.pem");
        ca_ = std::string(std::istreambuf_iterator<char>(in), {});
    }
    static void TearDownTestSuite() { fs::remove_all(dir_); }

    void SetUp() override {
        server_ = std::make_unique<httplib::SSLServer>((dir_ / "srv.pem").c_str(),
                                                       (dir_ / "srv.key").c_str());
        auto& s = *server_;
        s.Get("/ok", [this](const httplib::Request& req, httplib::Response& res) {
            seen_agent_ = req.get_header_value("User-Agent");
            seen_accept_ = req.get_header_value("Accept");
            res.set_content(R"({"version":" V2.0.0-rc.1 ","published":"2025-03-01"})",
                            "application/json");
        });
        s.Get("/404", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
        s.Get("/503", [](const httplib::Request&, httplib::Response& res) {
            res.status = 503;
            res.set_content(std::string(100000, 'x'), "text/plain");
        });
        s.Get("/403", [](const httplib::Request&, httplib::Response& res) { res.status = 403; });
        s.Get("/exact", [](const httplib::Request&, httplib::Response& res) {
            std::string body = R"({"version":"0.7.0"})";
            body += std::string(65536 - body.size(), ' ');
            res.set_content(body, "application/json");
        });
        s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
            std::string body = R"({"version":"0.7.0"})";
            body += std::string(65537 - body.size(), ' ');
            res.set_content(body, "application/json");
        });
        s.Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            int n = std::stoi(req.matches[1]);
            res.set_redirect(n == 0 ? "/ok" : "/hop/" + std::to_string(n - 1));
        });
        s.Get("/to-plain", [this](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("http://localhost:" + std::to_string(port_) + "/ok");
        });
        port_ = s.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        wait_running(*server_);
    }
    void TearDown() override {
        server_->stop();
        thread_.join();
    }
    FetchResult fetch(const std::string& path, std::string_view roots) {
        return fetch_release_feed({"https://localhost:" + std::to_string(port_) + path,
                                   "Wrenmoore/0.6.1 (linux)", roots});
    }
    FetchResult fetch(const std::string& path) { return fetch(path, ca_); }

    static inline fs::path dir_;
    static inline std::string ca_;
    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    int port_ = 0;
    std::string seen_agent_, seen_accept_;
};

TEST_F(FetchTest, ReadsTheFeedWithItsHeaders) {
    EXPECT_EQ(fetch("/ok"), FetchResult(FeedRelease{"2.0.0-rc.1", "2025-03-01", {}}));
    EXPECT_EQ(seen_agent_, "Wrenmoore/0.6.1 (linux)");
    EXPECT_EQ(seen_accept_, "application/json");
}

TEST_F(FetchTest, StatusesAndSizes) {
    EXPECT_EQ(fetch("/404"), FetchResult(FetchError{FetchError::Kind::NoInfo, 404, {}}));
    EXPECT_EQ(fetch("/503"), FetchResult(FetchError{FetchError::Kind::NoInfo, 503, {}}));
    EXPECT_EQ(fetch("/403"), FetchResult(other("HTTP 403")));
    EXPECT_EQ(fetch("/exact"), FetchResult(FeedRelease{"0.7.0", {}, {}}));
    EXPECT_EQ(fetch("/big"), FetchResult(other("reply larger than 64 KiB")));
}

TEST_F(FetchTest, RedirectsUpToThreeAndHttpsOnly) {
    EXPECT_EQ(fetch("/hop/2"), FetchResult(FeedRelease{"2.0.0-rc.1", "2025-03-01", {}}));
    FetchResult too_many = fetch("/hop/3");
    ASSERT_TRUE(std::holds_alternative<FetchError>(too_many));
    EXPECT_EQ(std::get<FetchError>(too_many).kind, FetchError::Kind::Other);
    FetchResult plain = fetch("/to-plain");
    ASSERT_TRUE(std::holds_alternative<FetchError>(plain));
    EXPECT_EQ(std::get<FetchError>(plain).kind, FetchError::Kind::Other);
}

TEST_F(FetchTest, TheBuiltInRootsDoNotTrustTheTestAuthority) {
    ASSERT_FALSE(builtin_root_certificates().empty());
    FetchResult r = fetch("/ok", builtin_root_certificates());
    ASSERT_TRUE(std::holds_alternative<FetchError>(r));
    EXPECT_EQ(std::get<FetchError>(r).kind, FetchError::Kind::Tls) << std::get<FetchError>(r).text;
}

TEST_F(FetchTest, ARefusedConnectionIsANetworkFailure) {
    int port = closed_port();
    FetchResult r =
        fetch_release_feed({"https://localhost:" + std::to_string(port) + "/x", "ua", ca_});
    EXPECT_EQ(r, FetchResult(FetchError{FetchError::Kind::Network, 0, "connection failed"}));
}

TEST(PlainFeed, AllowedForANonHttpsAddress) {
    httplib::Server s;
    s.Get("/feed", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"version":"0.6.2"})", "application/json");
    });
    int port = s.bind_to_any_port("127.0.0.1");
    std::thread t([&] { s.listen_after_bind(); });
    wait_running(s);
    FetchResult r = fetch_release_feed(
        {"http://127.0.0.1:" + std::to_string(port) + "/feed", "ua", builtin_root_certificates()});
    s.stop();
    t.join();
    EXPECT_EQ(r, FetchResult(FeedRelease{"0.6.2", {}, {}}));
}

}  // namespace
}  // namespace wm::gui
