/*
 * Serves one JSON request per connection on a Unix socket and carries it out through Host.
 * start_from_environment binds the path and connects on_incoming, which makes an Exchange for the
 * connection and starts an asynchronous read; on_line then passes the line to handle, which picks
 * the operation. A state request is answered at once, while eval and snapshot answer from a
 * callback given to Host. Each of these paths ends in Exchange::answer, which frees the exchange,
 * so nothing may touch it afterwards.
 */
#include "gui/shell/test_hook.hpp"

#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "core/json.hpp"
#include "core/json_writer.hpp"
#include "gui/shell/host_bridge.hpp"

namespace wm::gui {

struct TestHook::Impl {
    Host& host;
    std::string path;
    // Stays null until listening has succeeded; the destructor takes a non-null service to mean
    // that the socket file is its own to remove.
    GSocketService* service = nullptr;

    ~Impl() {
        if (service) {
            g_socket_service_stop(service);
            g_object_unref(service);
            ::unlink(path.c_str());
        }
    }
};

namespace {

const std::string kMain(kMainWindowLabel);

// One connection: reads its request line, answers, closes.
struct Exchange {
    TestHook::Impl* hook;
    // The exchange owns one reference to the connection and one to the input stream, both dropped
    // in its destructor.
    GSocketConnection* connection;
    GDataInputStream* input;

    ~Exchange() {
        g_object_unref(input);
        g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
        g_object_unref(connection);
    }

    // Writes the whole line synchronously, then deletes the exchange, whose destructor closes the
    // connection. The object must therefore come from new and be answered exactly once.
    void answer(const std::string& reply_json) {
        const std::string line = reply_json + "\n";
        GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(connection));
        g_output_stream_write_all(out, line.data(), line.size(), nullptr, nullptr, nullptr);
        delete this;
    }
    void answer_ok(const std::string& value_json) { answer(envelope_ok(value_json)); }
    void answer_error(const std::string& message) { answer(envelope_error(message)); }
};

std::string state_json(Host& host) {
    json::Writer w;
    w.begin_object();
    w.key("window");
    if (std::optional<WindowState> s = host.window_state(kMain)) {
        w.begin_object();
        w.field_bool("visible", s->visible);
        w.field_i64("width", s->width);
        w.field_i64("height", s->height);
        w.field_string("title", s->title);
        w.field_string("uri", s->uri);
        w.field_bool("loaded", s->loaded);
        w.end_object();
    } else {
        w.null();
    }
    w.end_object();
    return w.take();
}

// The first member with the key wins if it is repeated; null means it is absent.
const json::Value* member(const json::Value& object, std::string_view key) {
    for (const json::Member& m : object.members)
        if (m.key == key) return &m.value;
    return nullptr;
}

void handle(Exchange* ex, const std::string& line) {
    json::Value request;
    try {
        request = json::parse(line);
    } catch (const json::SyntaxError& e) {
        ex->answer_error("bad request: " + e.message);
        return;
    }
    const json::Value* op = request.is_object() ? member(request, "op") : nullptr;
    // A request that is not an object, or whose op is missing or not a string, gets an empty name
    // and ends at "unknown op". A name that matches below thus proves that request is an object.
    const std::string name = op && op->is_string() ? op->text : "";
    Host& host = ex->hook->host;

    if (name == "state") {
        ex->answer_ok(state_json(host));
    } else if (name == "eval") {
        const json::Value* script = member(request, "script");
        if (!script || !script->is_string()) return ex->answer_error("eval needs a script");
        // The callback captures only the exchange pointer, because request and script belong to
        // this call and may be gone when it runs. On success the text goes into the reply as JSON,
        // otherwise as the error message.
        host.evaluate_script(kMain, script->text, [ex](bool ok, std::string text) {
            ok ? ex->answer_ok(text) : ex->answer_error(text);
        });
    } else if (name == "snapshot") {
        const json::Value* path = member(request, "path");
        if (!path || !path->is_string()) return ex->answer_error("snapshot needs a path");
        host.snapshot(kMain, path->text, [ex](std::optional<std::string> error) {
            error ? ex->answer_error(*error) : ex->answer_ok("null");
        });
    } else {
        ex->answer_error("unknown op");
    }
}

void on_line(GObject* source, GAsyncResult* result, gpointer data) {
    auto* ex = static_cast<Exchange*>(data);
    gsize length = 0;
    char* line = g_data_input_stream_read_line_finish_utf8(G_DATA_INPUT_STREAM(source), result,
                                                           &length, nullptr);
    // Null covers a connection closed without sending anything, a failed read and a line that is
    // not valid UTF-8.
    if (!line) {
        ex->answer_error("no request line");
        return;
    }
    const std::string request(line, length);
    g_free(line);
    handle(ex, request);
}

gboolean on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer data) {
    // The signal only lends the connection, so the exchange takes its own reference to keep it
    // open after this handler returns.
    auto* ex = new Exchange{static_cast<TestHook::Impl*>(data),
                            G_SOCKET_CONNECTION(g_object_ref(connection)), nullptr};
    ex->input = g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(connection)));
    g_data_input_stream_read_line_async(ex->input, G_PRIORITY_DEFAULT, nullptr, on_line, ex);
    return TRUE;
}

}  // namespace

TestHook::TestHook(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TestHook::~TestHook() = default;

std::unique_ptr<TestHook> TestHook::start_from_environment(Host& host) {
    const char* path = std::getenv(kTestHookVariable);
    if (!path || !*path) return nullptr;
    std::unique_ptr<Impl> impl(new Impl{host, path});
    ::unlink(path);

    GSocketService* service = g_socket_service_new();
    GSocketAddress* address = g_unix_socket_address_new(path);
    GError* error = nullptr;
    const bool listening =
        g_socket_listener_add_address(G_SOCKET_LISTENER(service), address, G_SOCKET_TYPE_STREAM,
                                      G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &error);
    g_object_unref(address);
    if (listening) ::chmod(path, 0600);
    if (!listening) {
        std::fprintf(stderr, "wrenmoore-gui: test hook: %s\n", error ? error->message : path);
        g_clear_error(&error);
        g_object_unref(service);
        return nullptr;
    }
    // Handed over only after the failure branch, which releases the service itself; until then the
    // destructor of impl has nothing to release or unlink.
    impl->service = service;
    // The handler keeps the raw Impl pointer, which stays valid when the unique_ptr moves into the
    // TestHook, as the object itself does not move.
    g_signal_connect(service, "incoming", G_CALLBACK(on_incoming), impl.get());
    g_socket_service_start(service);
    return std::unique_ptr<TestHook>(new TestHook(std::move(impl)));
}

}  // namespace wm::gui
