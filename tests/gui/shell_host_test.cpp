// The host layer's parts that need no window: admission of page calls, the bridge's messages,
// the entry's environment rules, and the embedded front end with the answers of its scheme.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <vector>

#include "core/json.hpp"
#include "gui/commands/commands.hpp"
#include "gui/shell/assets.hpp"
#include "gui/shell/host_bridge.hpp"
#include "gui/shell/host_env.hpp"
#include "gui/shell/host_scheme.hpp"

namespace wm::gui {
namespace {

// admission_refusal() gives nullopt for an admitted call and otherwise the text of the refusal.
// The command name is judged first, so an unlisted name gets the unknown-command text even from a
// foreign window or page. A listed name then needs the label main and a URI with exactly the
// page's scheme and host, the host ended by the end of the string, a slash or a fragment mark.
TEST(Admission, OnlyTheOwnCommandsFromWindowMainOnThePagesOwnScheme) {
    EXPECT_EQ(page_uri("/index.html"), "wrenmoore://app/index.html");
    for (std::string_view cmd : kAllowedCommands)
        EXPECT_EQ(admission_refusal("main", "wrenmoore://app/index.html", cmd), std::nullopt)
            << cmd;
    for (const char* uri : {"wrenmoore://app", "wrenmoore://app/?x#y", "wrenmoore://app#y"})
        EXPECT_EQ(admission_refusal("main", uri, "get_status"), std::nullopt) << uri;

    // The table is exactly the command layer's set, each name once.
    std::set<std::string_view> table(kAllowedCommands.begin(), kAllowedCommands.end());
    EXPECT_EQ(table, std::set<std::string_view>(command_names.begin(), command_names.end()));
    // A set drops repeats, so a name that stands in two rows of command_table would leave the set
    // smaller than the number of rows, although the comparison of the two sets above still held.
    EXPECT_EQ(table.size(), std::size(command_table));

    const std::string refused = "Command set_password is not allowed from this page.";
    // Matching the text up to "app" is not enough: a port, user information or a longer host may
    // follow it, and each changes the origin. The comparison also keeps letter case, so an
    // upper-case scheme or host is refused too.
    for (const char* uri : {
             "http://localhost:15001/index.html",  // the loopback origin another user can take
             "http://127.0.0.1:15001/index.html",
             "wrenmoore://application/index.html",  // the host as a prefix
             "wrenmoore://app:1/index.html",
             "wrenmoore://app@evil.example/",
             "wrenmoore://app.evil.example/",
             "wrenmoore://APP/index.html",
             "WRENMOORE://app/index.html",
             "wrenmoore:///index.html",
             "wrenmoore:app/index.html",
             "blob:wrenmoore://app/0b5e",
             "file:///index.html",
             "about:blank",
             "",
         })
        EXPECT_EQ(admission_refusal("main", uri, "set_password"), refused) << uri;
    // The label is compared whole: another case, a trailing space or an empty label does not count
    // as main.
    for (const char* label : {"other", "Main", "main ", ""})
        EXPECT_EQ(admission_refusal(label, "wrenmoore://app/index.html", "set_password"), refused)
            << label;

    // Unknown names never reach the command layer, whoever asks.
    EXPECT_EQ(admission_refusal("main", "wrenmoore://app/", "cancel_block"),
              "Unknown command cancel_block.");
    // Names are not trimmed before the lookup, and the message repeats the name as it came, with
    // its trailing space.
    EXPECT_EQ(admission_refusal("main", "wrenmoore://app/", "get_status "),
              "Unknown command get_status .");
    EXPECT_EQ(admission_refusal("other", "http://evil/", "Get_Status"),
              "Unknown command Get_Status.");
}

TEST(Bridge, ReadsCallsAndWritesEnvelopes) {
    auto call = read_bridge_call(R"({"cmd":"start_block","args":{"id":3,"durationSecs":60}})");
    ASSERT_TRUE(call);
    EXPECT_EQ(call->cmd, "start_block");
    EXPECT_EQ(call->args_json, R"({"id":3,"durationSecs":60})");
    // A call without args is complete and gets an empty object, so the command layer still
    // receives JSON to read.
    EXPECT_EQ(read_bridge_call(R"({"cmd":"app_env"})")->args_json, "{}");
    // Four ways to be no call: a cmd that is not a string, no cmd, valid JSON that is not an
    // object, and text that is not JSON. All of them give an empty result instead of an exception.
    EXPECT_FALSE(read_bridge_call(R"({"cmd":5})"));
    EXPECT_FALSE(read_bridge_call(R"({"args":{}})"));
    EXPECT_FALSE(read_bridge_call("\"get_status\""));
    EXPECT_FALSE(read_bridge_call("{"));

    // The value is already JSON and goes in as it is, without quotes. An empty string cannot stand
    // there as JSON, so the next case expects null for it.
    EXPECT_EQ(envelope_ok(R"({"a":[1]})"), R"({"ok":true,"value":{"a":[1]}})");
    EXPECT_EQ(envelope_ok(""), R"({"ok":true,"value":null})");
    // An error is plain text, so it has to be escaped on its way in: the line break and the quotes
    // get backslashes, while the dash stays as its UTF-8 bytes.
    const std::string err = envelope_error("line one\nline \"two\" \u2014 end");
    EXPECT_EQ(err, "{\"ok\":false,\"error\":\"line one\\nline \\\"two\\\" \u2014 end\"}");
    EXPECT_NO_THROW(json::parse(err));
}

// The environment rules over plain maps, with a path check that knows a fixed set of paths.
TEST(Environment, WebViewVariablesAndTheNvidiaSwitch) {
    // Has no leading slash, so it can be appended to a directory that ends in one and also stands
    // alone as the relative path of an empty APPDIR.
    const std::string webview = "usr/lib/x86_64-linux-gnu/webkit2gtk-4.1";
    const std::string nvidia_proc = "/proc/driver/nvidia/version";
    const std::string nvidia_module = "/sys/module/nvidia";
    // The web process and the bundle's library, as an image that carries them has them.
    auto carried = [&webview](const std::string& appdir) {
        // appdir is joined without a separator, so callers pass it with its closing slash, or
        // empty.
        return std::set<std::string>{
            appdir + webview + "/WebKitWebProcess",
            appdir + webview + "/injected-bundle/libwebkit2gtkinjectedbundle.so"};
    };
    // Takes the set by value, so the caller's set stays as it was while the copy gets the extra
    // path.
    auto with = [](std::set<std::string> paths, const std::string& more) {
        paths.insert(more);
        return paths;
    };
    // The WebKit paths need both APPIMAGE and APPDIR to be present, empty or not, and the file
    // itself to exist under APPDIR. The exec path and the bundle path are decided separately, and
    // a variable that is already present is never replaced. The driver rule looks at neither of
    // the image variables, so it can apply alone or together with the others.
    struct Case {
        const char* name;
        EnvMap env;
        std::set<std::string> paths;
        EnvChanges expected;
    } cases[] = {
        {"outside an image, no driver", {{"HOME", "/h"}}, {}, {}},
        {"APPIMAGE without APPDIR", {{"APPIMAGE", "/a.AppImage"}}, {}, {}},
        {"APPDIR without APPIMAGE", {{"APPDIR", "/tmp/x"}}, carried("/tmp/x/"), {}},
        {"an image that carries no WebKit files",
         {{"APPIMAGE", "a"}, {"APPDIR", "/tmp/x"}},
         {},
         {}},
        {"an image with the helpers and no bundle",
         {{"APPIMAGE", "a"}, {"APPDIR", "/tmp/x"}},
         {"/tmp/x/" + webview + "/WebKitWebProcess"},
         {{"WEBKIT_EXEC_PATH", "/tmp/x/" + webview}}},
        {"an empty APPIMAGE counts",
         {{"APPIMAGE", ""}, {"APPDIR", "/tmp/x"}},
         carried("/tmp/x/"),
         {{"WEBKIT_EXEC_PATH", "/tmp/x/" + webview},
          {"WEBKIT_INJECTED_BUNDLE_PATH", "/tmp/x/" + webview + "/injected-bundle"}}},
        {"no doubled separator",
         {{"APPIMAGE", "a"}, {"APPDIR", "/tmp/x/"}},
         carried("/tmp/x/"),
         {{"WEBKIT_EXEC_PATH", "/tmp/x/" + webview},
          {"WEBKIT_INJECTED_BUNDLE_PATH", "/tmp/x/" + webview + "/injected-bundle"}}},
        {"an empty APPDIR gives the relative path",
         {{"APPIMAGE", "a"}, {"APPDIR", ""}},
         carried(""),
         {{"WEBKIT_EXEC_PATH", webview},
          {"WEBKIT_INJECTED_BUNDLE_PATH", webview + "/injected-bundle"}}},
        {"a present exec path is kept; the bundle still comes from APPDIR",
         {{"APPIMAGE", "a"}, {"APPDIR", "/tmp/x"}, {"WEBKIT_EXEC_PATH", "/opt/w"}},
         carried("/tmp/x/"),
         {{"WEBKIT_INJECTED_BUNDLE_PATH", "/tmp/x/" + webview + "/injected-bundle"}}},
        {"both present, even empty",
         {{"APPIMAGE", "a"},
          {"APPDIR", "/tmp/x"},
          {"WEBKIT_EXEC_PATH", ""},
          {"WEBKIT_INJECTED_BUNDLE_PATH", "/b"}},
         carried("/tmp/x/"),
         {}},
        {"the driver's proc file", {}, {nvidia_proc}, {{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}}},
        {"the driver's module", {}, {nvidia_module}, {{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}}},
        {"a present switch is kept",
         {{"WEBKIT_DISABLE_DMABUF_RENDERER", "0"}},
         {nvidia_module, nvidia_proc},
         {}},
        {"both rules at once",
         {{"APPIMAGE", "a"}, {"APPDIR", "/x"}},
         with(carried("/x/"), nvidia_module),
         {{"WEBKIT_EXEC_PATH", "/x/" + webview},
          {"WEBKIT_INJECTED_BUNDLE_PATH", "/x/" + webview + "/injected-bundle"},
          {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}}},
    };
    for (const Case& c : cases) {
        // Looks the path up as exact text. For the APPDIR "/tmp/x/" a doubled slash, as in
        // "/tmp/x//usr", would therefore count as absent and the case would fail.
        auto exists = [&c](const std::string& p) { return c.paths.contains(p); };
        EXPECT_EQ(webkit_environment_fixes(c.env, exists), c.expected) << c.name;
    }
}

TEST(Environment, TheProcessEnvironmentAndTheRealPathCheck) {
    ::setenv("WM_HOST_TEST_VAR", "a=b", 1);
    // The entry is split at its first equals sign: "WM_HOST_TEST_VAR=a=b" has to keep "a=b" as the
    // value.
    EXPECT_EQ(process_environment().at("WM_HOST_TEST_VAR"), "a=b");
    ::unsetenv("WM_HOST_TEST_VAR");
    EXPECT_TRUE(path_status_readable("/"));
    EXPECT_FALSE(path_status_readable("/nonexistent/x"));
}

// The option counts only as the first argument and in this exact case; whatever follows it is
// ignored.
TEST(Entry, VersionOption) {
    auto ask = [](std::vector<const char*> args) {
        // The vector has no closing null pointer as a real argv has, so the callee must go by the
        // count. With the program name alone the count is 1 and there is no second element to
        // read.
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

TEST(Assets, ThePageNamesItsHashedAssets) {
    const EmbeddedAsset* page = find_asset("/index.html");
    ASSERT_NE(page, nullptr);
    auto html = decompress_asset(*page);
    ASSERT_TRUE(html);
    std::smatch js, css;
    // The page refers to its assets relative to itself. The capture leaves out the "./", so
    // putting a slash before it gives the key of the table: "./assets/index-0123abcd.js" becomes
    // "/assets/index-0123abcd.js".
    ASSERT_TRUE(std::regex_search(*html, js, std::regex(R"(\./(assets/index-[0-9a-f]{8}\.js))")));
    ASSERT_TRUE(std::regex_search(*html, css, std::regex(R"(\./(assets/index-[0-9a-f]{8}\.css))")));
    EXPECT_EQ(html->find("./main.js"), std::string::npos);
    ASSERT_NE(find_asset("/" + js[1].str()), nullptr);
    ASSERT_NE(find_asset("/" + css[1].str()), nullptr);

    // The entry's imports, and theirs, name every other module of the table by its hashed name;
    // and each module's hash is that of its text as served, imports included, so a module whose
    // import was renamed is renamed too.
    const std::regex import_name(R"('\./([A-Za-z0-9_-]+-[0-9a-f]{8}\.js)')");
    // Holds every module found so far, read or not. It keeps the walk from reading a module twice
    // and is counted at the end.
    std::set<std::string> modules{"/" + js[1].str()};
    std::vector<std::string> unread(modules.begin(), modules.end());
    // Ends even if modules import each other, because a key is queued only when its insertion into
    // modules was new.
    while (!unread.empty()) {
        const std::string key = unread.back();
        unread.pop_back();
        const EmbeddedAsset* module = find_asset(key);
        ASSERT_NE(module, nullptr) << key;
        const std::string text = *decompress_asset(*module);
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
        // Eight hex digits for the first four bytes of the digest, and the closing null.
        char hash[9];
        snprintf(hash, sizeof hash, "%02x%02x%02x%02x", digest[0], digest[1], digest[2], digest[3]);
        // The key ends in eight digits and ".js", eleven characters, so the digits start at size -
        // 11.
        EXPECT_EQ(key.substr(key.size() - 11, 8), hash) << key;
        for (std::sregex_iterator it(text.begin(), text.end(), import_name), end; it != end; ++it)
            if (modules.insert("/assets/" + (*it)[1].str()).second)
                unread.push_back("/assets/" + (*it)[1].str());
    }
    EXPECT_GT(modules.size(), 1u);
    // An asset that is in the table but that no import reaches makes the table larger than this
    // sum, so a forgotten module fails here.
    EXPECT_EQ(embedded_assets().size(), modules.size() + 2);  // and the page shell, the stylesheet
    // The second byte of the PNG signature is the letter P; the size is tested first so that the
    // index is valid.
    EXPECT_EQ(window_icon_png().size() > 8 && window_icon_png()[1] == 'P', true);
}

TEST(Assets, ThePagesSchemeAnswersTheTableDecompressed) {
    std::set<std::string> types;
    for (const EmbeddedAsset& asset : embedded_assets()) {
        // The URI and the path are passed separately, and both take part in the answer: the last
        // two missing cases below give a valid path with a foreign host.
        const PageResponse r = page_response(page_uri(asset.key), asset.key);
        EXPECT_EQ(r.status, 200) << asset.key;
        EXPECT_EQ(r.body, *decompress_asset(asset));
        // Holds only if compression gained something, so an asset stored as plain text would fail.
        EXPECT_LT(asset.size, r.body.size()) << "stored compressed: " << asset.key;
        EXPECT_EQ(r.content_type, asset.content_type);
        const std::string key = asset.key;
        // Worked out from the key alone, so that a wrong type in the table is noticed even though
        // the response repeats it faithfully.
        const std::string expected = key == "/index.html"   ? "text/html; charset=utf-8"
                                     : key.ends_with(".js") ? "text/javascript; charset=utf-8"
                                                            : "text/css; charset=utf-8";
        EXPECT_EQ(r.content_type, expected) << key;
        types.insert(r.content_type);
    }
    // Shows that the loop met a page, a script and a stylesheet; with an empty table it would have
    // checked nothing.
    EXPECT_EQ(types.size(), 3u);
    // Paths outside the table, and the table's keys on any other host, are not found.
    struct Case {
        const char* uri;
        const char* path;
    } missing[] = {{"wrenmoore://app/", "/"},
                   {"wrenmoore://app/main.js", "/main.js"},
                   {"wrenmoore://app/assets/", "/assets/"},
                   {"wrenmoore://app/index.html/x", "/index.html/x"},
                   {"wrenmoore://other/index.html", "/index.html"},
                   {"wrenmoore://app.evil/index.html", "/index.html"}};
    for (const Case& c : missing) {
        const PageResponse r = page_response(c.uri, c.path);
        EXPECT_EQ(r.status, 404) << c.uri;
        EXPECT_EQ(r.body, "not found");
        EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
    }
}

}  // namespace
}  // namespace wm::gui
