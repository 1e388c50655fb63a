/*
 * Checks the embedded front end and gathers it, the window icon and the command table into an
 * AppContext, stopping at the first asset that does not unpack. The large-stack variant runs the
 * same check on a temporary thread and waits for it.
 */
#include "gui/shell/app_context.hpp"

#include <pthread.h>

#include <cstring>

#include "gui/shell/host_bridge.hpp"

namespace wm::gui {

AppContextResult build_app_context() {
    AppContextResult result;
    for (const EmbeddedAsset& asset : embedded_assets()) {
        if (!decompress_asset(asset)) {
            result.error = std::string("embedded asset ") + asset.key + " does not unpack";
            return result;
        }
    }
    if (!find_asset("/index.html")) {
        result.error = "the embedded front end has no /index.html";
        return result;
    }
    result.context = AppContext{embedded_assets(), window_icon_png(), kAllowedCommands};
    return result;
}

namespace {

void* build_on_thread(void* out) {
    *static_cast<AppContextResult*>(out) = build_app_context();
    return nullptr;
}

}  // namespace

AppContextResult build_app_context_on_large_stack() {
    AppContextResult result;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    int rc = pthread_attr_setstacksize(&attr, kConfigThreadStack);
    pthread_t thread;
    // The thread writes straight into this function's local result, so the join below must come
    // before the return.
    if (rc == 0) rc = pthread_create(&thread, &attr, build_on_thread, &result);
    pthread_attr_destroy(&attr);
    // The pthread calls return their error code instead of setting errno, hence strerror(rc).
    if (rc != 0) {
        result.error = std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc);
        return result;
    }
    pthread_join(thread, nullptr);
    return result;
}

}  // namespace wm::gui
