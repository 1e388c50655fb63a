// Arbitrary bytes as the preference file update-check.json, loaded from a private config
// directory as the application loads it at start. What loads is then written back in the file's
// form and shown in the page's release view.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "gui/commands/site.hpp"
#include "gui/commands/update_info.hpp"
#include "gui/commands/update_store.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

using namespace wm::gui;
using wm::fuzz::require;
using wm::fuzz::require_json;

std::filesystem::path config_home;
std::string prefs_path;

void remove_config_home() {
    std::error_code ignored;
    std::filesystem::remove_all(config_home, ignored);
}

// A new file each time: rewriting one in place makes ext4 flush it at every close.
void write_prefs_file(const uint8_t* data, size_t size) {
    ::unlink(prefs_path.c_str());
    const int fd = ::open(prefs_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    require(fd >= 0);
    require(::write(fd, data, size) == static_cast<ssize_t>(size));
    ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::string dir = (std::filesystem::temp_directory_path() / "wm-fuzz-prefs-XXXXXX").string();
    require(::mkdtemp(dir.data()) != nullptr);
    config_home = dir;
    std::atexit(remove_config_home);
    std::filesystem::create_directory(config_home / "wrenmoore");
    require(::setenv("XDG_CONFIG_HOME", dir.c_str(), 1) == 0);
    prefs_path = *prefs_path_from(dir.c_str(), nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    write_prefs_file(data, size);
    StoreFields store = load_update_store_fields();
    require(store.path == prefs_path);
    // A notes link that reaches the page is one open_url would open.
    if (store.prefs.latest && store.prefs.latest->notes_url)
        require(is_site_link(*store.prefs.latest->notes_url));

    if (store.persist_error) {
        // An unreadable file leaves the defaults with checks off.
        Prefs off;
        off.enabled = false;
        require(store.prefs == off);
    } else {
        // Written back, the file reads as what was loaded (its schema always written as 1).
        Prefs loaded = store.prefs;
        loaded.schema = 1;
        require(read_prefs(prefs_file_text(loaded)) == loaded);
    }
    require_json(update_info_json(build_update_info(store, 1'800'000'000)));
    return 0;
}
