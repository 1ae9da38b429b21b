# Data server: the fast pass against the simulated plug-in in process, and a
# real zul (one-shot latency, idle CPU, peak memory) driven by the client library.
add_executable(server_bench ${CMAKE_CURRENT_LIST_DIR}/server_bench.cpp)
target_link_libraries(server_bench PRIVATE zulclient zulcore benchmark::benchmark benchmark::benchmark_main)
target_compile_definitions(server_bench PRIVATE
  ZUL_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}" ZUL_LIB_DIR="${CMAKE_LIBRARY_OUTPUT_DIRECTORY}")
add_dependencies(server_bench zul zulproj simplc)
