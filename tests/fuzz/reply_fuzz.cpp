// Arbitrary bytes as the body of a daemon reply, read as the desktop application reads it; a
// reply that decodes is then made into everything the application shows of it: the page's JSON
// of each reply kind and the diagnostic rendering.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/protocol.hpp"
#include "gui/commands/app_env.hpp"
#include "gui/commands/gui_json.hpp"
#include "gui/commands/render.hpp"
#include "gui/commands/reply_decode.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

using namespace wm;
using wm::fuzz::require;
using wm::fuzz::require_json;

// A packaged daemon beside the application: every verdict but the two-installs one is reachable
// from the reported version alone.
const gui::AppEnv kEnv{false, std::string(kVersion), true, false};

std::string page_json(const Response& reply, size_t size) {
    if (const auto* status = std::get_if<response::Status>(&reply)) {
        const gui::UpdateVerdict verdict = gui::decide_update_verdict(
            status->health.daemon_version, status->health.install_kind, kEnv);
        return gui::gui_status_json(*status, verdict, size);
    }
    if (const auto* blocks = std::get_if<response::Blocks>(&reply))
        return gui::blocks_json(blocks->blocks, size);
    if (const auto* schedules = std::get_if<response::Schedules>(&reply))
        return gui::schedules_json(schedules->schedules, size);
    if (const auto* stats = std::get_if<response::UsageStats>(&reply))
        return gui::usage_stats_json(*stats, size);
    if (const auto* challenge = std::get_if<response::BreakChallenge>(&reply))
        return gui::string_json(challenge->text);
    if (const auto* added = std::get_if<response::Added>(&reply)) return std::to_string(added->id);
    return "null";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    Response reply;
    try {
        reply = gui::decode_reply(body);
    } catch (const Error& e) {
        require(!e.message().empty());
        return 0;
    }

    require_json(page_json(reply, size));
    require(!gui::diagnostic_text(reply).empty());
    require(gui::unexpected_response_text(reply).starts_with("unexpected response: "));

    // What reads writes back, as the daemon writes it, to a body that reads as the same reply.
    const std::string written = serialize_response(reply);
    const std::string rewritten = serialize_response(gui::decode_reply(written));
    require(rewritten == written);
    return 0;
}
