#pragma once
// Small builders of the shared model's records for tests.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/model.hpp"

namespace wm::support {

inline AppMatcher exe(std::string text) {
    return {MatcherKind::ExePath, std::move(text)};
}
inline AppMatcher base(std::string text) {
    return {MatcherKind::Basename, std::move(text)};
}
inline AppMatcher cmd(std::string text) {
    return {MatcherKind::Cmdline, std::move(text)};
}

// A block as it could stand in the state, every other member at its default.
inline Block make_block(uint64_t id, std::string name, std::vector<std::string> domains,
                        std::vector<AppMatcher> apps = {}) {
    Block b;
    b.id = id;
    b.name = std::move(name);
    b.domains = std::move(domains);
    b.apps = std::move(apps);
    return b;
}

}  // namespace wm::support
