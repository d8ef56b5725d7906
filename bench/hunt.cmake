add_executable(bench_hunt ${CMAKE_CURRENT_SOURCE_DIR}/hunt_bench.cpp)
target_link_libraries(bench_hunt PRIVATE praxo_hunt benchmark::benchmark)
