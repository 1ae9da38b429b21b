# Data server: the fast pass against the simulated plug-in in process, and a
# real zul (one-shot latency, idle CPU, peak memory) driven by the client library.
add_executable(server_bench ${CMAKE_CURRENT_LIST_DIR}/server_bench.cpp)
target_link_libraries(server_bench PRIVATE zulharness zultesting benchmark::benchmark benchmark::benchmark_main)
add_dependencies(server_bench zul zulproj simplc)
