# The hosts region, immutable flag, resolver table and cache flush against the real files and
# tools, inside the sandbox. One run with the real chattr and nft; one with stand-ins that fail
# (chattr, nft) or record their calls (resolvectl).
add_executable(enforce_sys_sandbox_test ${CMAKE_CURRENT_SOURCE_DIR}/enforce_sys_test.cpp)
target_link_libraries(enforce_sys_sandbox_test PRIVATE wm_enforce_sys wm_test_support GTest::gtest)
target_include_directories(enforce_sys_sandbox_test PRIVATE ${PROJECT_SOURCE_DIR})

set(WM_ENFORCE_SYS_SANDBOX ${CMAKE_CURRENT_SOURCE_DIR}/sandbox)
set(WM_ENFORCE_SYS_STUBS ${CMAKE_CURRENT_SOURCE_DIR}/stubs)

add_test(NAME enforce_sys_real_tools
  COMMAND ${WM_ENFORCE_SYS_SANDBOX} --
          $<TARGET_FILE:enforce_sys_sandbox_test> --gtest_filter=RealTools.*)
add_test(NAME enforce_sys_stand_ins
  COMMAND ${WM_ENFORCE_SYS_SANDBOX}
          --stub /usr/bin/chattr=${WM_ENFORCE_SYS_STUBS}/fail
          --stub /usr/sbin/nft=${WM_ENFORCE_SYS_STUBS}/fail
          --stub /usr/bin/resolvectl=${WM_ENFORCE_SYS_STUBS}/record --
          $<TARGET_FILE:enforce_sys_sandbox_test> --gtest_filter=StandIns.*)
set_tests_properties(enforce_sys_real_tools enforce_sys_stand_ins PROPERTIES
  LABELS "sandbox" SKIP_RETURN_CODE 77 TIMEOUT 300)
