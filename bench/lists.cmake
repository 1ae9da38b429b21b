# Register lists: start-up registration of a project's registers and client
# log-ons through the organisation list, on real files in a temporary folder.
add_executable(lists_bench ${CMAKE_CURRENT_LIST_DIR}/lists_bench.cpp)
target_link_libraries(lists_bench PRIVATE zultesting benchmark::benchmark benchmark::benchmark_main)
