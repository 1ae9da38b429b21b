# Storing: 30 writers on a disk-backed folder and on a RAM disk (latency,
# requests/s, syncs per write), and the re-read after a restart.
add_executable(storage_bench ${CMAKE_CURRENT_LIST_DIR}/storage_bench.cpp)
target_link_libraries(storage_bench PRIVATE zulharness zultesting benchmark::benchmark benchmark::benchmark_main)
add_dependencies(storage_bench zul zulproj simplc)
