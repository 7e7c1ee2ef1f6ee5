# The desktop shell (GTK 3, WebKitGTK 4.1, AppIndicator, libnotify) and the program.
pkg_check_modules(KP_GUI REQUIRED IMPORTED_TARGET
  gtk+-3.0 webkit2gtk-4.1 ayatana-appindicator3-0.1 libnotify)

file(GLOB KP_GUI_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/platform/linux/gui/*.cpp)
add_library(kp_gui STATIC ${KP_GUI_SOURCES})
target_link_libraries(kp_gui PUBLIC kp_lib PkgConfig::KP_GUI)

add_executable(korvana-printer src/main.cpp)
# run() lives in kp_lib and calls into the shell in kp_gui.
target_link_libraries(korvana-printer PRIVATE -Wl,--start-group kp_lib kp_gui -Wl,--end-group)
