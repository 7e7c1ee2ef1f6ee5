# Image decoders of the renderer: libwebp, libtiff and OpenEXR (stb_image is compiled by the
# project).
pkg_check_modules(KP_WEBP REQUIRED IMPORTED_TARGET libwebp)
pkg_check_modules(KP_TIFF REQUIRED IMPORTED_TARGET libtiff-4)
pkg_check_modules(KP_EXR REQUIRED IMPORTED_TARGET OpenEXR)
target_link_libraries(kp_platform_deps INTERFACE PkgConfig::KP_WEBP PkgConfig::KP_TIFF
  PkgConfig::KP_EXR)
target_include_directories(kp_platform_deps INTERFACE /usr/include/stb)
# The black/white decision must not depend on fused multiply-add.
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/render/raster.cpp
  PROPERTIES COMPILE_OPTIONS "-ffp-contract=off")
# Third-party code: its warnings are not ours.
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/render/stb_image_impl.cpp
  PROPERTIES COMPILE_OPTIONS "-w")
