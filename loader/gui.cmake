# QMTools, the desktop program (Qt 6 Widgets), and its QTest suites.
find_package(Qt6 REQUIRED COMPONENTS Widgets Test)

set(QMTOOLS_DIR ${CMAKE_CURRENT_LIST_DIR})

add_library(qmtoolsgui STATIC
  ${QMTOOLS_DIR}/textprogressctrl.cpp
  ${QMTOOLS_DIR}/textprogressctrl.h
)
target_include_directories(qmtoolsgui PUBLIC ${QMTOOLS_DIR})
target_link_libraries(qmtoolsgui PUBLIC Qt6::Widgets)
set_target_properties(qmtoolsgui PROPERTIES AUTOMOC ON)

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
