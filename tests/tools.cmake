# Test-only tools: the ESC/POS preview that draws a stream as a PNG.
add_executable(escpos_preview ${CMAKE_SOURCE_DIR}/tools/escpos_preview.cpp
                              ${CMAKE_SOURCE_DIR}/tools/stb_preview_impl.cpp)
target_link_libraries(escpos_preview PRIVATE kp_lib)
target_compile_definitions(escpos_preview PRIVATE
  KP_PREVIEW_FONT_DIR="/usr/share/fonts/truetype/dejavu")
set_source_files_properties(${CMAKE_SOURCE_DIR}/tools/stb_preview_impl.cpp
  PROPERTIES COMPILE_OPTIONS "-w")
add_test(NAME escpos_preview_receipt
  COMMAND escpos_preview --receipt ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/render/receipt_full.json
          thermal80mm ${CMAKE_CURRENT_BINARY_DIR}/receipt_full_preview.png)
add_test(NAME escpos_preview_kitchen_ticket
  COMMAND escpos_preview --kot ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/render/kot_full.json
          thermal56mm ${CMAKE_CURRENT_BINARY_DIR}/kot_full_preview.png)

# The page table's test compares the stored files with the folder the packer read.
if(TARGET test_context AND DEFINED KP_PAGE_DIST_DIR)
  target_compile_definitions(test_context PRIVATE KP_PAGE_DIST_DIR="${KP_PAGE_DIST_DIR}")
endif()
