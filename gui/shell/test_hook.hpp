#pragma once
// A control socket for end-to-end tests of the real window. It is off unless the environment
// variable WRENMOORE_GUI_TEST_HOOK names the path of a Unix socket to listen on (mode 0600; a
// file already there is replaced). Each connection carries one request line and
// gets one reply line, both JSON objects; a reply is {"ok":true,"value":...} or
// {"ok":false,"error":"..."}:
//
//   {"op":"state"}
//       value: {"window":null|{"visible","width","height","title","uri","loaded"}}
//       for the window "main" (its inner size in logical units, its page address).
//   {"op":"eval","script":"BODY"}
//       runs BODY as the body of an async function in the top frame of the window "main", in
//       the page's own world, so it may await the bridge exactly as the page does:
//         return await window.webkit.messageHandlers.wrenmoore.postMessage({cmd, args});
//       value: the function's result as JSON (undefined gives null).
//   {"op":"snapshot","path":"/abs/file.png"}
//       writes the web view's visible area to the file as a PNG; value: null.
//
// Everything runs on the main loop; nothing is logged.

#include <memory>
#include <string>

#include "gui/shell/host.hpp"

namespace wm::gui {

inline constexpr const char* kTestHookVariable = "WRENMOORE_GUI_TEST_HOOK";

class TestHook {
  public:
    // Listens on the path in WRENMOORE_GUI_TEST_HOOK; none when the variable is unset. A socket
    // that cannot be made is reported on standard error and left out.
    static std::unique_ptr<TestHook> start_from_environment(Host& host);
    ~TestHook();
    TestHook(const TestHook&) = delete;
    TestHook& operator=(const TestHook&) = delete;

    struct Impl;

  private:
    explicit TestHook(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace wm::gui
