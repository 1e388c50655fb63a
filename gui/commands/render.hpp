#pragma once
// One-line diagnostic renderings of replies and of everything a reply carries, as the message
// "unexpected response: {rendering}" shows them: `Added { id: 7 }`, `Settings { notifications:
// true, instant_breaks: false }`, `Some(PerDay { secs: 600 })`. Variant names, not JSON texts.

#include <string>

#include "core/model.hpp"
#include "core/protocol.hpp"

namespace wm::gui {

std::string diagnostic_text(const Response& reply);
std::string diagnostic_text(const Block& block);
std::string diagnostic_text(const ActiveBlock& active);
std::string diagnostic_text(const Health& health);

// "unexpected response: " and the rendering: a reply of a variant the command does not accept.
std::string unexpected_response_text(const Response& reply);

}  // namespace wm::gui
