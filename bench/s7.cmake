# S7 plug-in: zul's fast pass through the plug-in against the raw loop of our
# own S7 client, both reading snap7's server (a test peer built at run time
# from the npm sources that scripts/setup fetches) on loopback.
if(TARGET zuls7 AND TARGET zuls7_client)
  add_executable(s7_bench ${CMAKE_CURRENT_LIST_DIR}/s7_bench.cpp
                 ${PROJECT_SOURCE_DIR}/drivers/s7/testing/peers.cpp ${PROJECT_SOURCE_DIR}/drivers/modbus/testing/peers.cpp)
  target_link_libraries(s7_bench PRIVATE zuls7_client zulclient benchmark::benchmark benchmark::benchmark_main)
  target_compile_definitions(s7_bench PRIVATE
    ZUL_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}" ZUL_LIB_DIR="${CMAKE_LIBRARY_OUTPUT_DIRECTORY}"
    S7_TESTING_DIR="${PROJECT_SOURCE_DIR}/drivers/s7/testing" S7_PEERS_DIR="${ZUL_TEST_PEERS_DIR}"
    S7_BUILD_DIR="${PROJECT_BINARY_DIR}/drivers/s7"
    MODBUS_TESTING_DIR="${PROJECT_SOURCE_DIR}/drivers/modbus/testing"
    ZUL_DRIVER_DESC_BUILD_DIR="${ZUL_DRIVER_DESC_BUILD_DIR}")
  add_dependencies(s7_bench zul zulproj zuls7)
endif()
