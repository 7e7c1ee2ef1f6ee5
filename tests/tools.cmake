# The page table's test compares the stored files with the folder the packer read.
if(TARGET test_context AND DEFINED KP_PAGE_DIST_DIR)
  target_compile_definitions(test_context PRIVATE KP_PAGE_DIST_DIR="${KP_PAGE_DIST_DIR}")
endif()
