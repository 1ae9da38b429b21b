# One-shot clients against a real zul beside the limit loop of their path
# (a FIFO reader answering with reply files), at 1 to 200 clients.
add_executable(clients_bench ${CMAKE_CURRENT_LIST_DIR}/clients_bench.cpp)
target_link_libraries(clients_bench PRIVATE zulharness zultesting benchmark::benchmark benchmark::benchmark_main)
add_dependencies(clients_bench zul zulproj simplc)
