# MQTT bridge: 2,000 tags changing every cycle through a real broker, zul and
# zulmqtt; messages per second, change-to-subscriber latency, CPU and memory.
if(TARGET zulmqtt)
  add_executable(mqtt_bench ${CMAKE_CURRENT_LIST_DIR}/mqtt_bench.cpp)
  target_link_libraries(mqtt_bench PRIVATE zulmqttharness zulharness benchmark::benchmark benchmark::benchmark_main)
  target_compile_definitions(mqtt_bench PRIVATE
    ZUL_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}" ZUL_LIB_DIR="${CMAKE_LIBRARY_OUTPUT_DIRECTORY}")
  add_dependencies(mqtt_bench zul zulproj zulmqtt simplc)
endif()
