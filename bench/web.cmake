# Web console: 2,000 tags changing every 100 ms through zul's files and
# zulweb to five event-stream clients; latency, CPU and memory of zulweb.
if(TARGET zulweb)
  add_executable(web_bench ${CMAKE_CURRENT_LIST_DIR}/web_bench.cpp)
  target_include_directories(web_bench PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(web_bench PRIVATE zulwebharness zulharness benchmark::benchmark benchmark::benchmark_main)
  target_compile_definitions(web_bench PRIVATE
    ZUL_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}" ZUL_LIB_DIR="${CMAKE_LIBRARY_OUTPUT_DIRECTORY}")
  add_dependencies(web_bench zul zulproj zulweb simplc)
endif()
