#pragma once
// The system resolver's cache.

namespace wm {

// Asks systemd-resolved to drop cached answers (resolvectl flush-caches, 5-second limit), so
// that a new or lifted block takes effect at once. Never fails: problems are logged at debug
// level, also on systems without systemd-resolved.
void flush_resolver_cache() noexcept;

}  // namespace wm
