# Loader benchmarks: MD5Buffer against OpenSSL, and a download to the
# zero-latency simulated panel (packets per second, CPU time per packet, peak memory).
find_package(OpenSSL REQUIRED)
add_executable(loader_bench
  ${CMAKE_CURRENT_LIST_DIR}/loader_md5.cpp
  ${CMAKE_CURRENT_LIST_DIR}/loader_download.cpp)
target_link_libraries(loader_bench PRIVATE qmcomm benchmark::benchmark benchmark::benchmark_main OpenSSL::Crypto)

# The same download through libusb to a panel emulated with umockdev, beside
# the in-process one (runs itself under umockdev-wrapper).
if(TARGET qmcomm_usbemu)
  add_executable(loader_usb_bench ${CMAKE_CURRENT_LIST_DIR}/loader_usb.cpp)
  target_link_libraries(loader_usb_bench PRIVATE qmcomm_usbemu benchmark::benchmark)
endif()
