# Modbus plug-in: zul's fast pass through the plug-in against a raw libmodbus
# read loop, both reading from one libmodbus server on loopback.
if(TARGET zulmodbus)
  add_executable(modbus_bench ${CMAKE_CURRENT_LIST_DIR}/modbus_bench.cpp)
  target_link_libraries(modbus_bench PRIVATE zulclient PkgConfig::LIBMODBUS benchmark::benchmark benchmark::benchmark_main)
  target_compile_definitions(modbus_bench PRIVATE
    ZUL_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}" ZUL_LIB_DIR="${CMAKE_LIBRARY_OUTPUT_DIRECTORY}" ZUL_DRIVER_DESC_BUILD_DIR="${ZUL_DRIVER_DESC_BUILD_DIR}")
  add_dependencies(modbus_bench zul zulproj zulmodbus)
endif()

# zul as a Modbus slave against libmodbus's own modbus_reply loop, both read
# by one raw libmodbus master.
if(TARGET zulmodbus)
  add_executable(modbus_slave_bench ${CMAKE_CURRENT_LIST_DIR}/modbus_slave_bench.cpp)
  target_link_libraries(modbus_slave_bench PRIVATE PkgConfig::LIBMODBUS benchmark::benchmark benchmark::benchmark_main)
  target_compile_definitions(modbus_slave_bench PRIVATE
    ZUL_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}" ZUL_LIB_DIR="${CMAKE_LIBRARY_OUTPUT_DIRECTORY}" ZUL_DRIVER_DESC_BUILD_DIR="${ZUL_DRIVER_DESC_BUILD_DIR}")
  add_dependencies(modbus_slave_bench zul zulproj zulmodbus)
endif()
