# Image decoders of the renderer: libspng (PNG), libjpeg-turbo (JPEG), giflib (GIF), libwebp,
# libtiff and OpenEXR. The other formats have readers of the project's own.
pkg_check_modules(KP_SPNG REQUIRED IMPORTED_TARGET spng)
pkg_check_modules(KP_JPEG REQUIRED IMPORTED_TARGET libjpeg)
find_package(GIF REQUIRED)
pkg_check_modules(KP_WEBP REQUIRED IMPORTED_TARGET libwebp)
pkg_check_modules(KP_TIFF REQUIRED IMPORTED_TARGET libtiff-4)
pkg_check_modules(KP_EXR REQUIRED IMPORTED_TARGET OpenEXR)
target_link_libraries(kp_platform_deps INTERFACE PkgConfig::KP_SPNG PkgConfig::KP_JPEG GIF::GIF
  PkgConfig::KP_WEBP PkgConfig::KP_TIFF PkgConfig::KP_EXR)
# stb's image writer and font rasteriser serve the benchmarks and the preview tool.
target_include_directories(kp_platform_deps INTERFACE /usr/include/stb)
# The black/white decision must not depend on fused multiply-add.
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/render/raster.cpp
  PROPERTIES COMPILE_OPTIONS "-ffp-contract=off")
