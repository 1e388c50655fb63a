# The browser policy pass with the real table, against faked browser installs that exist only
# inside the sandbox.
add_executable(browser_policy_sandbox_test ${CMAKE_CURRENT_SOURCE_DIR}/browser_policy_test.cpp)
target_link_libraries(browser_policy_sandbox_test PRIVATE wm_browser_policy GTest::gtest_main)
target_include_directories(browser_policy_sandbox_test PRIVATE ${PROJECT_SOURCE_DIR})

wm_sandbox_test(browser_policy_sandbox
  COMMAND $<TARGET_FILE:browser_policy_sandbox_test>
  SANDBOX_ARGS
    --exec-file /snap/bin/firefox
    --exec-file /opt/google/chrome/chrome
    --dir /var/lib/flatpak/app/org.mozilla.firefox
  TIMEOUT 120)
