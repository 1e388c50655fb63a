/*
 * Builds the daemon's first health record and updates the resolver table's state in it after
 * install and delete attempts. The functions take the record by reference and lock nothing, so a
 * caller that shares it through HealthCell must hold the guard.
 */
#include "daemon/context/health.hpp"

namespace wm {

Health initial_health(std::string daemon_exe, InstallKind install_kind,
                      std::vector<std::string> startup_notes) {
    Health h;
    h.daemon_exe = std::move(daemon_exe);
    h.install_kind = install_kind;
    h.nft = {NftStatus::Kind::NotApplicable, ""};
    h.hosts = {HostsLockStatus::Kind::NotApplicable, ""};
    h.proxy = ProxyState::Off;
    h.startup_notes = std::move(startup_notes);
    return h;
}

void set_nft_applied(Health& health, bool reinstall, const std::optional<Error>& error) {
    if (error) {
        health.nft = {NftStatus::Kind::Failed, short_error_text(*error)};
        return;
    }
    // Only a successful re-install is counted, as a failed one has returned above. The counter
    // stops at UINT32_MAX instead of wrapping.
    if (reinstall) health.nft_reinstalls = saturating_increment(health.nft_reinstalls);
    health.nft = {NftStatus::Kind::Ok, ""};
}

void set_nft_cleared(Health& health, const std::optional<Error>& error) {
    // A table that never got installed cannot be stale.
    if (health.nft.kind == NftStatus::Kind::Failed ||
        health.nft.kind == NftStatus::Kind::NotApplicable) {
        health.nft = {NftStatus::Kind::NotApplicable, ""};
        return;
    }
    if (error)
        health.nft = {NftStatus::Kind::StaleTable, short_error_text(*error)};
    else
        health.nft = {NftStatus::Kind::NotApplicable, ""};
}

}  // namespace wm
