add_executable(korvana-printer src/main.cpp)
target_link_libraries(korvana-printer PRIVATE kp_lib)
