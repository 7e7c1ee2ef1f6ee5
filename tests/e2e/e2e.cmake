# Whole-program tests: the real korvana-printer under the X server of the test services.
if(TARGET korvana-printer)
  add_executable(test_e2e ${CMAKE_CURRENT_LIST_DIR}/shell_e2e_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/agent_e2e_test.cpp ${CMAKE_CURRENT_LIST_DIR}/fault_matrix_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/keep_alive_e2e_test.cpp)
  # Xlib drives the window's drop handling the way a file manager does.
  find_package(X11 REQUIRED)
  # GDBus plays the desktop panel's tray watcher.
  pkg_check_modules(KP_E2E_GIO REQUIRED IMPORTED_TARGET gio-2.0)
  # XTest clicks the way a pointer does.
  if(NOT X11_XTest_FOUND)
    message(FATAL_ERROR "the whole-program tests need XTest (libxtst-dev)")
  endif()
  target_link_libraries(test_e2e PRIVATE kp_test_support GTest::gtest_main X11::X11 X11::Xtst
    PkgConfig::KP_E2E_GIO)
  target_compile_definitions(test_e2e PRIVATE KP_AGENT_EXE="$<TARGET_FILE:korvana-printer>")
  add_dependencies(test_e2e korvana-printer)
  gtest_discover_tests(test_e2e DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 120 FIXTURES_REQUIRED kp_offline)
endif()

# A build without the test option has none of the test-only switches; the test build has them
# all (which shows the check can see them).
if(TARGET kp_release_switch_check)
  set(KP_TEST_SWITCHES
    KP_TRACE_COMMANDS KP_TEST_PAGE_DIR KP_TEST_START_URL KP_TEST_PAGE_TEXT_FILE KP_TEST_PAGE_SCRIPT_FILE
    KP_TEST_CA_FILE KP_TEST_UPDATE_BASE_URL)
  add_test(NAME ReleaseBuild.HasNoTestSwitches
    COMMAND ${CMAKE_COMMAND} "-DSWITCHES=${KP_TEST_SWITCHES}"
      "-DABSENT=$<JOIN:$<TARGET_OBJECTS:kp_release_switch_check>,;>"
      "-DPRESENT=$<TARGET_FILE:korvana-printer>"
      -P ${CMAKE_CURRENT_LIST_DIR}/test_switches_check.cmake)
endif()
