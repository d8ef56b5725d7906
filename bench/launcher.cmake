add_executable(bench_launcher ${CMAKE_CURRENT_SOURCE_DIR}/launcher_bench.cpp)
target_link_libraries(bench_launcher PRIVATE benchmark::benchmark praxo_launcher)
