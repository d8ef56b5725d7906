add_executable(bench_review ${CMAKE_CURRENT_SOURCE_DIR}/review_bench.cpp)
target_link_libraries(bench_review PRIVATE benchmark::benchmark praxo_pipeline)
