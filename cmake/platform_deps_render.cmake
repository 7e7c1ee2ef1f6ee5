# Image decoders of the renderer: libwebp and libtiff (stb_image is compiled by the project).
pkg_check_modules(KP_WEBP REQUIRED IMPORTED_TARGET libwebp)
pkg_check_modules(KP_TIFF REQUIRED IMPORTED_TARGET libtiff-4)
target_link_libraries(kp_platform_deps INTERFACE PkgConfig::KP_WEBP PkgConfig::KP_TIFF)
target_include_directories(kp_platform_deps INTERFACE /usr/include/stb)
# The black/white decision must not depend on fused multiply-add.
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/render/raster.cpp
  PROPERTIES COMPILE_OPTIONS "-ffp-contract=off")
# Third-party code: its warnings are not ours.
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/render/stb_image_impl.cpp
  PROPERTIES COMPILE_OPTIONS "-w")
