# Printer access: queues, raw and PDF jobs through libcups.
find_library(KP_CUPS_LIBRARY NAMES cups REQUIRED)
find_path(KP_CUPS_INCLUDE_DIR NAMES cups/cups.h REQUIRED)
add_library(kp_cups INTERFACE)
target_link_libraries(kp_cups INTERFACE ${KP_CUPS_LIBRARY})
target_include_directories(kp_cups SYSTEM INTERFACE ${KP_CUPS_INCLUDE_DIR})
target_link_libraries(kp_platform_deps INTERFACE kp_cups)
