# The desktop shell (GTK 3, WebKitGTK 4.1, the tray over GDBus with dbusmenu, libnotify) and
# the program.
pkg_check_modules(KP_GUI REQUIRED IMPORTED_TARGET
  gtk+-3.0 webkit2gtk-4.1 dbusmenu-glib-0.4 libnotify)

file(GLOB KP_GUI_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/shell/gtk/*.cpp)
add_library(kp_gui STATIC ${KP_GUI_SOURCES})
target_link_libraries(kp_gui PUBLIC kp_lib PkgConfig::KP_GUI)

add_executable(korvana-printer src/main.cpp)
# run() lives in kp_lib and calls into the shell in kp_gui.
target_link_libraries(korvana-printer PRIVATE -Wl,--start-group kp_lib kp_gui -Wl,--end-group)

# The files that read test-only switches, compiled once more the way a release build compiles
# them (without KP_TEST_HOOKS); a test checks that these objects name none of the switches.
if(KP_TEST_HOOKS AND KP_BUILD_TESTS)
  add_library(kp_release_switch_check OBJECT
    src/shell/gtk/test_hooks.cpp src/platform/linux/http_curl.cpp
    src/updates/update_check.cpp)
  target_link_libraries(kp_release_switch_check PRIVATE kp_lib PkgConfig::KP_GUI)
  # Ninja and Makefiles put the definitions before the options, so this undoes kp_lib's.
  target_compile_options(kp_release_switch_check PRIVATE -UKP_TEST_HOOKS)
endif()

include(${CMAKE_CURRENT_SOURCE_DIR}/cmake/package.cmake)
