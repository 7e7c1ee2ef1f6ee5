# System libraries of the non-GUI platform layer. Each subsystem adds its modules here.
add_library(kp_platform_deps INTERFACE)
pkg_check_modules(KP_SODIUM REQUIRED IMPORTED_TARGET libsodium)
find_package(CURL REQUIRED)
pkg_check_modules(KP_ICU REQUIRED IMPORTED_TARGET icu-uc)
target_link_libraries(kp_platform_deps INTERFACE PkgConfig::KP_SODIUM CURL::libcurl PkgConfig::KP_ICU)
include(cmake/platform_deps_printer.cmake OPTIONAL)
include(cmake/platform_deps_render.cmake OPTIONAL)
# The job journal.
pkg_check_modules(KP_SQLITE REQUIRED IMPORTED_TARGET sqlite3)
target_link_libraries(kp_platform_deps INTERFACE PkgConfig::KP_SQLITE)
