// The commands served at once on the calling thread: the release-check view and its switches,
// the environment report and opening a link. None of them talks to the daemon.

#include "gui/commands/app_env.hpp"
#include "gui/commands/commands_internal.hpp"
#include "gui/commands/commands_open_url.hpp"
#include "gui/commands/gui_json.hpp"
#include "gui/commands/update_info.hpp"

namespace wm::gui {

namespace {

CommandReply info_reply(const UpdateInfo& info) {
    return CommandReply::success(update_info_json(info));
}

// Records that the user has been told about the release check (once), then starts the one-shot
// automatic check on every call; the check is not awaited.
CommandReply acknowledge_update_check(const CommandContext& ctx) {
    const uint64_t now = unix_now();
    UpdateInfo info;
    {
        const Store::Locked store = ctx.update_store.lock();
        if (!store->prefs.disclosed) {
            store->prefs.disclosed = true;
            store->disclosed_at = std::chrono::steady_clock::now();
            save_update_prefs(*store);
        }
        info = build_update_info(*store, now);
    }
    ctx.shell.start_update_check_once();
    return info_reply(info);
}

// Hides the notice for the release that is known now.
CommandReply dismiss_update(const CommandContext& ctx) {
    const uint64_t now = unix_now();
    const Store::Locked store = ctx.update_store.lock();
    if (store->prefs.latest) {
        store->prefs.dismissed_version = store->prefs.latest->version;
        save_update_prefs(*store);
    }
    return info_reply(build_update_info(*store, now));
}

}  // namespace

CommandReply run_local_command(const CommandContext& ctx, CommandId id, const CommandArgs& args) {
    switch (id) {
        case CommandId::GetUpdateInfo:
            return info_reply(get_update_info(ctx.update_store));
        case CommandId::SetUpdateCheckEnabled: {
            const bool enabled = args.boolean("enabled");
            return info_reply(set_update_check_enabled(ctx.update_store, enabled));
        }
        case CommandId::AcknowledgeUpdateCheck:
            return acknowledge_update_check(ctx);
        case CommandId::DismissUpdate:
            return dismiss_update(ctx);
        case CommandId::AppEnv:
            return CommandReply::success(app_env_json(app_env()));
        case CommandId::OpenUrl:
            return open_url(args.string("url"), ctx.executor);
        default:
            break;
    }
    return CommandReply::failure("command `" + std::string(args.command()) +
                                 "` is not served at once");
}

}  // namespace wm::gui
