// The host layer's parts that need no window: admission of page calls, the bridge's messages,
// the entry's environment and port, and the embedded front end with its loopback server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "core/json.hpp"
#include "gui/shell/asset_server.hpp"
#include "gui/shell/assets.hpp"
#include "gui/shell/host_bridge.hpp"
#include "gui/shell/host_env.hpp"

namespace wm::gui {
namespace {

TEST(Admission, MainWindowOnLocalhostPagesWithOwnCommands) {
    for (std::string_view cmd : kOwnCommands)
        EXPECT_EQ(admission_refusal("main", "http://localhost:15001/index.html", cmd), std::nullopt)
            << cmd;
    EXPECT_EQ(kOwnCommands.size(), 27u);
    EXPECT_EQ(admission_refusal("main", "http://localhost:24999/", "get_status"), std::nullopt);

    const std::string refused = "Command get_status is not allowed from this page.";
    for (const char* uri :
         {"http://127.0.0.1:15001/index.html", "https://localhost:15001/index.html",
          "http://localhost/index.html", "http://localhost.evil:80/",
          "http://localhost:15001@evil.example/", "http://example.com:80/", "file:///index.html",
          "about:blank", "", "http://localhost:/x", "http://LOCALHOST:15001/"})
        EXPECT_EQ(admission_refusal("main", uri, "get_status"), refused) << uri;
    EXPECT_EQ(admission_refusal("other", "http://localhost:15001/index.html", "get_status"),
              refused);
    EXPECT_EQ(admission_refusal("Main", "http://localhost:15001/index.html", "get_status"),
              refused);

    // Unknown names never reach the command layer, whoever asks.
    EXPECT_EQ(admission_refusal("main", "http://localhost:15001/", "cancel_block"),
              "Unknown command cancel_block.");
    EXPECT_EQ(admission_refusal("main", "http://localhost:15001/", "get_status "),
              "Unknown command get_status .");
}

TEST(Bridge, ReadsCallsAndWritesEnvelopes) {
    auto call = read_bridge_call(R"({"cmd":"start_block","args":{"id":3,"durationSecs":60}})");
    ASSERT_TRUE(call);
    EXPECT_EQ(call->cmd, "start_block");
    EXPECT_EQ(call->args_json, R"({"id":3,"durationSecs":60})");
    EXPECT_EQ(read_bridge_call(R"({"cmd":"app_env"})")->args_json, "{}");
    EXPECT_FALSE(read_bridge_call(R"({"cmd":5})"));
    EXPECT_FALSE(read_bridge_call(R"({"args":{}})"));
    EXPECT_FALSE(read_bridge_call("\"get_status\""));
    EXPECT_FALSE(read_bridge_call("{"));

    EXPECT_EQ(envelope_ok(R"({"a":[1]})"), R"({"ok":true,"value":{"a":[1]}})");
    std::string err = envelope_error("line one\nline \"two\" \u2014 end");
    EXPECT_EQ(err, "{\"ok\":false,\"error\":\"line one\\nline \\\"two\\\" \u2014 end\"}");
    EXPECT_NO_THROW(json::parse(err));
    EXPECT_NE(kBridgeScript.find("messageHandlers.wrenmoore"), std::string_view::npos);
}

class EnvTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* v : kVars) {
            const char* value = getenv(v);
            saved_.emplace_back(v, value ? std::optional<std::string>(value) : std::nullopt);
            ::unsetenv(v);
        }
    }
    void TearDown() override {
        for (auto& [name, value] : saved_) {
            if (value)
                ::setenv(name, value->c_str(), 1);
            else
                ::unsetenv(name);
        }
    }
    static std::optional<std::string> get(const char* name) {
        const char* v = getenv(name);
        return v ? std::optional<std::string>(v) : std::nullopt;
    }
    static constexpr const char* kVars[] = {"APPIMAGE", "APPDIR", "WEBKIT_EXEC_PATH",
                                            "WEBKIT_INJECTED_BUNDLE_PATH",
                                            "WEBKIT_DISABLE_DMABUF_RENDERER"};
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST_F(EnvTest, ImageEnvironment) {
    ::setenv("APPIMAGE", "", 1);
    prepare_appimage_environment();
    EXPECT_EQ(get("WEBKIT_EXEC_PATH"), std::nullopt);  // no APPDIR

    ::setenv("APPDIR", "/tmp/x/", 1);
    ::setenv("WEBKIT_EXEC_PATH", "/opt/w", 1);
    prepare_appimage_environment();
    EXPECT_EQ(get("WEBKIT_EXEC_PATH"), "/opt/w");
    EXPECT_EQ(get("WEBKIT_INJECTED_BUNDLE_PATH"),
              "/tmp/x/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/injected-bundle");

    ::unsetenv("WEBKIT_EXEC_PATH");
    ::unsetenv("WEBKIT_INJECTED_BUNDLE_PATH");
    ::setenv("APPDIR", "", 1);
    prepare_appimage_environment();
    EXPECT_EQ(get("WEBKIT_EXEC_PATH"), "usr/lib/x86_64-linux-gnu/webkit2gtk-4.1");

    ::unsetenv("APPIMAGE");
    ::unsetenv("WEBKIT_EXEC_PATH");
    prepare_appimage_environment();
    EXPECT_EQ(get("WEBKIT_EXEC_PATH"), std::nullopt);
}

TEST_F(EnvTest, NvidiaWorkaround) {
    const std::string marker = ::testing::TempDir() + "wm-nvidia-marker";
    std::ofstream(marker) << "x";
    prepare_nvidia_workaround("/nonexistent/a", "/nonexistent/b");
    EXPECT_EQ(get("WEBKIT_DISABLE_DMABUF_RENDERER"), std::nullopt);
    prepare_nvidia_workaround("/nonexistent/a", marker);
    EXPECT_EQ(get("WEBKIT_DISABLE_DMABUF_RENDERER"), "1");
    ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "0", 1);
    prepare_nvidia_workaround(marker, "/nonexistent/b");
    EXPECT_EQ(get("WEBKIT_DISABLE_DMABUF_RENDERER"), "0");
    std::filesystem::remove(marker);
}

TEST(Entry, VersionOption) {
    auto ask = [](std::vector<const char*> args) {
        return is_version_request(static_cast<int>(args.size()), const_cast<char**>(args.data()));
    };
    EXPECT_TRUE(ask({"wrenmoore-gui", "-V"}));
    EXPECT_TRUE(ask({"wrenmoore-gui", "--version", "extra"}));
    EXPECT_FALSE(ask({"wrenmoore-gui", "foo", "--version"}));
    EXPECT_FALSE(ask({"wrenmoore-gui", "-v"}));
    EXPECT_FALSE(ask({"wrenmoore-gui"}));
}

TEST(Entry, PortPicking) {
    auto port = pick_free_port();
    ASSERT_TRUE(port);
    EXPECT_TRUE(port_is_free(*port));

    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    EXPECT_FALSE(port_is_free(ntohs(a.sin_port)));  // taken for UDP only
    ::close(fd);
}

TEST(Assets, ThePageNamesItsHashedAssets) {
    const EmbeddedAsset* page = find_asset("/index.html");
    ASSERT_NE(page, nullptr);
    auto html = decompress_asset(*page);
    ASSERT_TRUE(html);
    std::smatch js, css;
    ASSERT_TRUE(std::regex_search(*html, js, std::regex(R"(\./(assets/index-[0-9a-f]{8}\.js))")));
    ASSERT_TRUE(std::regex_search(*html, css, std::regex(R"(\./(assets/index-[0-9a-f]{8}\.css))")));
    EXPECT_EQ(html->find("./main.js"), std::string::npos);
    ASSERT_NE(find_asset("/" + js[1].str()), nullptr);
    ASSERT_NE(find_asset("/" + css[1].str()), nullptr);
    EXPECT_EQ(embedded_assets().size(), 3u);
    EXPECT_EQ(window_icon_png().size() > 8 && window_icon_png()[1] == 'P', true);
}

TEST(Assets, TheServerAnswersTheTableDecompressed) {
    auto port = pick_free_port();
    ASSERT_TRUE(port);
    AssetServer server;
    server.start(*port);
    ASSERT_TRUE(server.wait_until_listening());

    httplib::Client client("127.0.0.1", *port);
    for (const EmbeddedAsset& asset : embedded_assets()) {
        auto res = client.Get(asset.key);
        ASSERT_TRUE(res) << asset.key;
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->body, *decompress_asset(asset));
        EXPECT_EQ(res->get_header_value("Content-Type"), asset.content_type);
    }
    EXPECT_EQ(client.Get("/")->status, 404);
    EXPECT_EQ(client.Get("/main.js")->status, 404);
    EXPECT_EQ(client.Get("/../index.html")->status, 404);

    server.stop();
}

TEST(Assets, AServerThatCannotListenSaysSoAndEnds) {
    // Hold a port the way another program would.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);

    AssetServer server;
    testing::internal::CaptureStderr();
    server.start(ntohs(a.sin_port));
    EXPECT_FALSE(server.wait_until_listening());
    server.stop();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unable to spawn server\n");
    ::close(fd);
    server.stop();
}

}  // namespace
}  // namespace wm::gui
