# QMTools, the desktop program (Qt 6 Widgets), and its QTest suites.
find_package(Qt6 REQUIRED COMPONENTS Widgets Test)

set(QMTOOLS_DIR ${CMAKE_CURRENT_LIST_DIR})

# Everything but main(), so that the tests drive the same dialog.
add_library(qmtoolsgui STATIC
  ${QMTOOLS_DIR}/textprogressctrl.cpp
  ${QMTOOLS_DIR}/textprogressctrl.h
  ${QMTOOLS_DIR}/workerqueue.cpp
  ${QMTOOLS_DIR}/workerqueue.h
  ${QMTOOLS_DIR}/systempage.cpp
  ${QMTOOLS_DIR}/systempage.h
)
target_include_directories(qmtoolsgui PUBLIC ${QMTOOLS_DIR})
target_link_libraries(qmtoolsgui PUBLIC qmcomm qmdialog Qt6::Widgets Threads::Threads)
set_target_properties(qmtoolsgui PROPERTIES AUTOMOC ON)

add_executable(QMTools ${QMTOOLS_DIR}/qmtoolsapp.cpp ${QMTOOLS_DIR}/qmtoolsapp.h)
target_link_libraries(QMTools PRIVATE qmtoolsgui)
target_compile_definitions(QMTools PRIVATE QMTOOLS_VERSION="${PROJECT_VERSION}")
set_target_properties(QMTools PROPERTIES AUTOMOC ON)
install(TARGETS QMTools RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT qmtools)

# Takes the README's picture of the dialog during a download (scripts/screenshot-loader).
add_executable(qmtools-screenshot ${QMTOOLS_DIR}/screenshot.cpp)
target_link_libraries(qmtools-screenshot PRIVATE qmtoolsgui)

# Registers one QTest suite; it runs on the offscreen platform. Qt's font
# set-up keeps a few allocations for the life of the process, which the
# suppressions file tells LeakSanitizer about.
function(qmtools_add_qtest name)
  if(NOT PANEL_BUILD_TESTS)
    return()
  endif()
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE qmtoolsgui Qt6::Test)
  set_target_properties(${name} PROPERTIES AUTOMOC ON)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES
    LABELS loader
    TIMEOUT 300
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;LSAN_OPTIONS=suppressions=${QMTOOLS_DIR}/lsan.supp")
endfunction()

qmtools_add_qtest(textprogressctrl_test ${QMTOOLS_DIR}/textprogressctrl_test.cpp)
qmtools_add_qtest(workerqueue_test ${QMTOOLS_DIR}/workerqueue_test.cpp)
qmtools_add_qtest(systempage_test ${QMTOOLS_DIR}/systempage_test.cpp)

# The dialog's worker over libusb to a panel emulated with umockdev (see
# loader/comm): under umockdev-wrapper, whose preload library comes before ASan's.
if(TARGET qmcomm_usbemu AND PANEL_BUILD_TESTS)
  add_executable(systempage_usb_test ${QMTOOLS_DIR}/systempage_usb_test.cpp)
  target_link_libraries(systempage_usb_test PRIVATE qmtoolsgui qmcomm_usbemu Qt6::Test)
  set_target_properties(systempage_usb_test PROPERTIES AUTOMOC ON)
  add_test(NAME systempage_usb_test COMMAND ${UMOCKDEV_WRAPPER} $<TARGET_FILE:systempage_usb_test>)
  set_tests_properties(systempage_usb_test PROPERTIES
    LABELS loader
    TIMEOUT 120
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;LSAN_OPTIONS=suppressions=${QMTOOLS_DIR}/lsan.supp"
    ENVIRONMENT_MODIFICATION "ASAN_OPTIONS=string_append::verify_asan_link_order=0")
endif()

# The program's own command line: bad link options are refused before any
# window opens; help needs no display either.
if(PANEL_BUILD_TESTS)
  # Each run must end with status 2 and name what was wrong.
  set(expect_refusal [=[out=$("$0" "$1" 2>&1); status=$?; echo "$out"; test $status -eq 2 && echo "$out" | grep -qF -- "$2"]=])
  add_test(NAME qmtools_bad_usb_id COMMAND sh -c "${expect_refusal}" $<TARGET_FILE:QMTools> --usb-id=12345 12345)
  add_test(NAME qmtools_bad_usb_id_variable COMMAND env QMTOOLS_USB_ID=zz sh -c "${expect_refusal}"
           $<TARGET_FILE:QMTools> --simulate=absent QMTOOLS_USB_ID)
  add_test(NAME qmtools_unknown_argument COMMAND sh -c "${expect_refusal}" $<TARGET_FILE:QMTools> --frobnicate
           "unknown argument \"--frobnicate\"")
  add_test(NAME qmtools_help COMMAND QMTools --help)
  # "退出" pressed in the middle of a transfer: the process ends at once with
  # status 0 (the screenshot driver presses it at 40 %, after saving its picture).
  set(exit_mid_transfer [=[dir=$(mktemp -d) && for f in start.logo kernel.pkg rootfs.pkg u-boot.bin; do head -c 300000 /dev/zero > "$dir/$f"; done; "$0" --simulate=delay=1 "$dir" "$dir/shot.png"; status=$?; test -s "$dir/shot.png"; saved=$?; rm -rf "$dir"; test $status -eq 0 && test $saved -eq 0]=])
  add_test(NAME qmtools_exit_during_download COMMAND sh -c "${exit_mid_transfer}" $<TARGET_FILE:qmtools-screenshot>)
  # The picture never goes over a FIFO, a device node or through a symlink:
  # refused with status 2 before anything runs, and what was there stays.
  set(refuse_output [=[dir=$(mktemp -d) && mkfifo "$dir/fifo" && echo keep > "$dir/target" && ln -s "$dir/target" "$dir/link" && ok=0; for out in "$dir/fifo" /dev/null "$dir/link"; do msg=$("$0" --simulate "$dir" "$out" 2>&1); status=$?; echo "$msg"; if test $status -ne 2 || ! echo "$msg" | grep -q "not a regular file"; then ok=1; fi; done; test -p "$dir/fifo" && test -c /dev/null && test -L "$dir/link" && test "$(cat "$dir/target")" = keep || ok=1; rm -rf "$dir"; exit $ok]=])
  add_test(NAME qmtools_screenshot_refuses_special_outputs COMMAND sh -c "${refuse_output}" $<TARGET_FILE:qmtools-screenshot>)
  set_tests_properties(qmtools_help PROPERTIES PASS_REGULAR_EXPRESSION "--simulate")
  set_tests_properties(qmtools_bad_usb_id qmtools_bad_usb_id_variable qmtools_unknown_argument qmtools_help
                       qmtools_exit_during_download qmtools_screenshot_refuses_special_outputs PROPERTIES
    LABELS loader
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;LSAN_OPTIONS=suppressions=${QMTOOLS_DIR}/lsan.supp")
endif()
