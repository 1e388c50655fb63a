// The host layer's parts that need no window: admission of page calls, the bridge's messages,
// the entry's environment rules and port, and the embedded front end with its loopback server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "core/json.hpp"
#include "gui/commands/commands.hpp"
#include "gui/shell/asset_server.hpp"
#include "gui/shell/assets.hpp"
#include "gui/shell/host_bridge.hpp"
#include "gui/shell/host_env.hpp"

namespace wm::gui {
namespace {

TEST(Admission, OnlyTheOwnCommandsFromWindowMainOnTheChosenOrigin) {
    constexpr uint16_t kPort = 15001;
    for (std::string_view cmd : kAllowedCommands)
        EXPECT_EQ(admission_refusal("main", "http://localhost:15001/index.html", kPort, cmd),
                  std::nullopt)
            << cmd;
    EXPECT_EQ(admission_refusal("main", "http://localhost:15001", kPort, "get_status"),
              std::nullopt);
    EXPECT_EQ(admission_refusal("main", "http://localhost:15001/?x#y", kPort, "get_status"),
              std::nullopt);

    // The table is exactly the command layer's set.
    std::set<std::string_view> table(kAllowedCommands.begin(), kAllowedCommands.end());
    EXPECT_EQ(table, std::set<std::string_view>(command_names.begin(), command_names.end()));
    EXPECT_EQ(table.size(), 27u);

    const std::string refused = "Command set_password is not allowed from this page.";
    for (const char* uri : {
             "http://localhost:15002/index.html",   // another local program's port
             "http://localhost:1500/index.html",    // a prefix of the port
             "http://localhost:150011/index.html",  // the port as a prefix
             "http://127.0.0.1:15001/index.html",   // the address instead of the name
             "https://localhost:15001/index.html",  // another scheme
             "http://localhost/index.html",
             "http://LOCALHOST:15001/",
             "http://localhost.evil:15001/",
             "http://localhost:15001@evil.example/",
             "http://localhost:15001.evil.example/",
             "http://example.com:15001/",
             "file:///index.html",
             "about:blank",
             "",
         })
        EXPECT_EQ(admission_refusal("main", uri, kPort, "set_password"), refused) << uri;
    for (const char* label : {"other", "Main", "main ", ""})
        EXPECT_EQ(
            admission_refusal(label, "http://localhost:15001/index.html", kPort, "set_password"),
            refused)
            << label;

    // Unknown names never reach the command layer, whoever asks.
    EXPECT_EQ(admission_refusal("main", "http://localhost:15001/", kPort, "cancel_block"),
              "Unknown command cancel_block.");
    EXPECT_EQ(admission_refusal("main", "http://localhost:15001/", kPort, "get_status "),
              "Unknown command get_status .");
    EXPECT_EQ(admission_refusal("other", "http://evil/", kPort, "Get_Status"),
              "Unknown command Get_Status.");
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
    EXPECT_EQ(envelope_ok(""), R"({"ok":true,"value":null})");
    const std::string err = envelope_error("line one\nline \"two\" \u2014 end");
    EXPECT_EQ(err, "{\"ok\":false,\"error\":\"line one\\nline \\\"two\\\" \u2014 end\"}");
    EXPECT_NO_THROW(json::parse(err));
}

// The environment rules over plain maps, with a path check that knows a fixed set of paths.
TEST(Environment, WebViewVariablesAndTheNvidiaSwitch) {
    const std::string webview = "usr/lib/x86_64-linux-gnu/webkit2gtk-4.1";
    const std::string nvidia_proc = "/proc/driver/nvidia/version";
    const std::string nvidia_module = "/sys/module/nvidia";
    struct Case {
        const char* name;
        EnvMap env;
        std::set<std::string> paths;
        EnvChanges expected;
    } cases[] = {
        {"outside an image, no driver", {{"HOME", "/h"}}, {}, {}},
        {"APPIMAGE without APPDIR", {{"APPIMAGE", "/a.AppImage"}}, {}, {}},
        {"APPDIR without APPIMAGE", {{"APPDIR", "/tmp/x"}}, {}, {}},
        {"an empty APPIMAGE counts",
         {{"APPIMAGE", ""}, {"APPDIR", "/tmp/x"}},
         {},
         {{"WEBKIT_EXEC_PATH", "/tmp/x/" + webview},
          {"WEBKIT_INJECTED_BUNDLE_PATH", "/tmp/x/" + webview + "/injected-bundle"}}},
        {"no doubled separator",
         {{"APPIMAGE", "a"}, {"APPDIR", "/tmp/x/"}},
         {},
         {{"WEBKIT_EXEC_PATH", "/tmp/x/" + webview},
          {"WEBKIT_INJECTED_BUNDLE_PATH", "/tmp/x/" + webview + "/injected-bundle"}}},
        {"an empty APPDIR gives the relative path",
         {{"APPIMAGE", "a"}, {"APPDIR", ""}},
         {},
         {{"WEBKIT_EXEC_PATH", webview},
          {"WEBKIT_INJECTED_BUNDLE_PATH", webview + "/injected-bundle"}}},
        {"a present exec path is kept; the bundle still comes from APPDIR",
         {{"APPIMAGE", "a"}, {"APPDIR", "/tmp/x"}, {"WEBKIT_EXEC_PATH", "/opt/w"}},
         {},
         {{"WEBKIT_INJECTED_BUNDLE_PATH", "/tmp/x/" + webview + "/injected-bundle"}}},
        {"both present, even empty",
         {{"APPIMAGE", "a"},
          {"APPDIR", "/tmp/x"},
          {"WEBKIT_EXEC_PATH", ""},
          {"WEBKIT_INJECTED_BUNDLE_PATH", "/b"}},
         {},
         {}},
        {"the driver's proc file", {}, {nvidia_proc}, {{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}}},
        {"the driver's module", {}, {nvidia_module}, {{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}}},
        {"a present switch is kept",
         {{"WEBKIT_DISABLE_DMABUF_RENDERER", "0"}},
         {nvidia_module, nvidia_proc},
         {}},
        {"both rules at once",
         {{"APPIMAGE", "a"}, {"APPDIR", "/x"}},
         {nvidia_module},
         {{"WEBKIT_EXEC_PATH", "/x/" + webview},
          {"WEBKIT_INJECTED_BUNDLE_PATH", "/x/" + webview + "/injected-bundle"},
          {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}}},
    };
    for (const Case& c : cases) {
        auto exists = [&c](const std::string& p) { return c.paths.contains(p); };
        EXPECT_EQ(webkit_environment_fixes(c.env, exists), c.expected) << c.name;
    }
}

TEST(Environment, TheProcessEnvironmentAndTheRealPathCheck) {
    ::setenv("WM_HOST_TEST_VAR", "a=b", 1);
    EXPECT_EQ(process_environment().at("WM_HOST_TEST_VAR"), "a=b");
    ::unsetenv("WM_HOST_TEST_VAR");
    EXPECT_TRUE(path_status_readable("/"));
    EXPECT_FALSE(path_status_readable("/nonexistent/x"));
}

TEST(Entry, VersionOption) {
    auto ask = [](std::vector<const char*> args) {
        return is_version_request(static_cast<int>(args.size()), const_cast<char**>(args.data()));
    };
    EXPECT_TRUE(ask({"wrenmoore-gui", "-V"}));
    EXPECT_TRUE(ask({"wrenmoore-gui", "-V", "x"}));
    EXPECT_TRUE(ask({"wrenmoore-gui", "--version", "extra"}));
    EXPECT_FALSE(ask({"wrenmoore-gui", "foo", "--version"}));
    EXPECT_FALSE(ask({"wrenmoore-gui", "-v"}));
    EXPECT_FALSE(ask({"wrenmoore-gui", "--Version"}));
    EXPECT_FALSE(ask({"wrenmoore-gui"}));
}

// Port checks that answer from scripted lists and count what was asked.
struct ScriptedPorts {
    std::vector<uint16_t> random;
    std::set<uint16_t> free_both, free_udp;
    std::vector<std::optional<uint16_t>> assigned;
    size_t random_asked = 0, assigned_asked = 0;

    PortChecks checks() {
        return {[this] { return random[random_asked++ % random.size()]; },
                [this](uint16_t p) { return free_both.contains(p); },
                [this] { return assigned[assigned_asked++ % assigned.size()]; },
                [this](uint16_t p) { return free_udp.contains(p); }};
    }
};

TEST(Entry, PortPicking) {
    ScriptedPorts first_free{{15000, 20000, 24999}, {24999}, {}, {std::nullopt}};
    EXPECT_EQ(pick_port(first_free.checks()), 24999);
    EXPECT_EQ(first_free.assigned_asked, 0u);

    // Ten random ports taken: the system's ports, each accepted only when free for UDP too.
    ScriptedPorts fallback{{15000}, {}, {40001}, {std::nullopt, 40000, 40001}};
    EXPECT_EQ(pick_port(fallback.checks()), 40001);
    EXPECT_EQ(fallback.random_asked, 10u);
    EXPECT_EQ(fallback.assigned_asked, 3u);

    ScriptedPorts none{{15000}, {}, {}, {40000}};
    EXPECT_EQ(pick_port(none.checks()), std::nullopt);
    EXPECT_EQ(none.random_asked, 10u);
    EXPECT_EQ(none.assigned_asked, 10u);

    // The real checks: the port is in range or system-assigned, and free for both now; a port
    // held for UDP only is not free.
    const PortChecks real = loopback_port_checks();
    for (int i = 0; i < 20; ++i) {
        const uint16_t r = real.random_port();
        EXPECT_GE(r, 15000);
        EXPECT_LE(r, 24999);
    }
    auto port = pick_free_port();
    ASSERT_TRUE(port);
    EXPECT_TRUE(real.free_for_tcp_and_udp(*port));
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    EXPECT_FALSE(real.free_for_tcp_and_udp(ntohs(a.sin_port)));
    EXPECT_FALSE(real.free_for_udp(ntohs(a.sin_port)));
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
    // The socket is bound and listening when start() returns, before anyone is told the port.
    {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(*port);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ::close(fd);
    }
    ASSERT_TRUE(server.wait_until_listening());

    httplib::Client client("127.0.0.1", *port);
    std::set<std::string> types;
    for (const EmbeddedAsset& asset : embedded_assets()) {
        auto res = client.Get(asset.key);
        ASSERT_TRUE(res) << asset.key;
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->body, *decompress_asset(asset));
        EXPECT_LT(asset.size, res->body.size()) << "stored compressed: " << asset.key;
        const std::string type = res->get_header_value("Content-Type");
        EXPECT_EQ(type, asset.content_type);
        const std::string key = asset.key;
        if (key == "/index.html") EXPECT_EQ(type, "text/html; charset=utf-8");
        if (key.ends_with(".js")) EXPECT_EQ(type, "text/javascript; charset=utf-8");
        if (key.ends_with(".css")) EXPECT_EQ(type, "text/css; charset=utf-8");
        types.insert(type);
    }
    EXPECT_EQ(types.size(), 3u);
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
