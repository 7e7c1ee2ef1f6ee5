# Whole-program tests: the real korvana-printer under the X server of the test services.
if(TARGET korvana-printer)
  add_executable(test_e2e ${CMAKE_CURRENT_LIST_DIR}/shell_e2e_test.cpp)
  # Xlib drives the window's drop handling the way a file manager does.
  find_package(X11 REQUIRED)
  target_link_libraries(test_e2e PRIVATE kp_test_support GTest::gtest_main X11::X11)
  target_compile_definitions(test_e2e PRIVATE KP_AGENT_EXE="$<TARGET_FILE:korvana-printer>")
  add_dependencies(test_e2e korvana-printer)
  gtest_discover_tests(test_e2e DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endif()
