#pragma once
// The daemon's health record in memory: its initial value and the updates of the resolver
// table's state. The record sits behind a plain lock that is held only for one update or copy.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/model.hpp"

namespace wm {

// The record and its lock. `daemon_version` is not kept: status replies fill it in.
class HealthCell {
  public:
    class Guard {
      public:
        Guard(std::mutex& m, Health& h) : lock_(m), health_(h) {}
        Health& operator*() const { return health_; }
        Health* operator->() const { return &health_; }

      private:
        std::unique_lock<std::mutex> lock_;
        Health& health_;
    };

    explicit HealthCell(Health initial) : health_(std::move(initial)) {}
    // Exclusive access for one update; a std::mutex has no poisoned state to recover from.
    Guard lock() { return Guard(mutex_, health_); }

  private:
    std::mutex mutex_;
    Health health_;
};

// The record a daemon starts with.
Health initial_health(std::string daemon_exe, InstallKind install_kind,
                      std::vector<std::string> startup_notes);

// After an attempt to install the resolver table. `reinstall` is true when the table had been
// in place before (a re-install of a table that went missing).
void set_nft_applied(Health& health, bool reinstall, const std::optional<Error>& error);
// After an attempt to delete the table.
void set_nft_cleared(Health& health, const std::optional<Error>& error);

inline uint32_t saturating_increment(uint32_t n) {
    return n == UINT32_MAX ? n : n + 1;
}

}  // namespace wm
