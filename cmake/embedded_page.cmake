# The settings page embedded into the program: the page build (ui/, when present, else the
# placeholder page of the tests), the Brotli packer with its perfect hash, and the window icon
# turned into RGBA bytes. The generated sources live in the build tree.
pkg_check_modules(KP_BROTLI_ENC REQUIRED IMPORTED_TARGET libbrotlienc)
pkg_check_modules(KP_BROTLI_DEC REQUIRED IMPORTED_TARGET libbrotlidec)

set(KP_GENERATED_DIR ${CMAKE_CURRENT_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${KP_GENERATED_DIR})

add_executable(kp_pack_page tools/pack_page.cpp)
target_include_directories(kp_pack_page PRIVATE src)
target_link_libraries(kp_pack_page PRIVATE PkgConfig::KP_BROTLI_ENC)

add_executable(kp_pack_icon tools/pack_icon.cpp)
# stb is third-party code; keep its warnings out of ours.
set_source_files_properties(tools/pack_icon.cpp PROPERTIES COMPILE_OPTIONS "-Wno-error")

set(KP_UI_DIR ${CMAKE_CURRENT_SOURCE_DIR}/ui)
if(EXISTS ${KP_UI_DIR}/package.json)
  set(KP_PAGE_DIST_DIR ${KP_UI_DIR}/dist)
  file(GLOB_RECURSE KP_UI_SOURCES CONFIGURE_DEPENDS ${KP_UI_DIR}/src/* ${KP_UI_DIR}/public/*)
  # Top-level files only: dist/ holds another index.html.
  file(GLOB KP_UI_TOP CONFIGURE_DEPENDS ${KP_UI_DIR}/index.html ${KP_UI_DIR}/*.config.*
    ${KP_UI_DIR}/package.json ${KP_UI_DIR}/package-lock.json)
  list(APPEND KP_UI_SOURCES ${KP_UI_TOP})
  # Built by the pinned Node and npm of scripts/node-env, never by a node found on the machine.
  add_custom_command(
    OUTPUT ${KP_PAGE_DIST_DIR}/index.html
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/scripts/build-page
    WORKING_DIRECTORY ${KP_UI_DIR}
    DEPENDS ${KP_UI_SOURCES} ${CMAKE_CURRENT_SOURCE_DIR}/scripts/node-env
      ${CMAKE_CURRENT_SOURCE_DIR}/scripts/build-page
    COMMENT "Building the settings page (npm run build)"
    VERBATIM)
  set(KP_PAGE_INPUTS ${KP_PAGE_DIST_DIR}/index.html)
else()
  set(KP_PAGE_DIST_DIR ${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures/placeholder-page)
  file(GLOB_RECURSE KP_PAGE_INPUTS CONFIGURE_DEPENDS ${KP_PAGE_DIST_DIR}/*)
endif()

add_custom_command(
  OUTPUT ${KP_GENERATED_DIR}/embedded_page_table.cpp
  COMMAND kp_pack_page ${KP_PAGE_DIST_DIR} ${KP_GENERATED_DIR}/embedded_page_table.cpp
  DEPENDS kp_pack_page ${KP_PAGE_INPUTS}
  COMMENT "Packing the settings page"
  VERBATIM)

set(KP_ICON_PNG ${CMAKE_CURRENT_SOURCE_DIR}/src/context/icons/16x16.png)
add_custom_command(
  OUTPUT ${KP_GENERATED_DIR}/default_window_icon.cpp
  COMMAND kp_pack_icon ${KP_ICON_PNG} ${KP_GENERATED_DIR}/default_window_icon.cpp
  DEPENDS kp_pack_icon ${KP_ICON_PNG}
  COMMENT "Converting the window icon"
  VERBATIM)

target_sources(kp_lib PRIVATE ${KP_GENERATED_DIR}/embedded_page_table.cpp
  ${KP_GENERATED_DIR}/default_window_icon.cpp)
target_link_libraries(kp_lib PUBLIC PkgConfig::KP_BROTLI_DEC)
