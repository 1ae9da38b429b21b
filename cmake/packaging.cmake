# Install rules that belong to no one folder (systemd unit, man pages,
# pkg-config file, documentation) and the Debian packages (CPack).
#
# Packages are install components. A folder puts its files in a package by
# naming the component in its install() rules; a plug-in folder names a
# component "zul-driver-NAME" and installs into ${ZUL_DRIVER_INSTALL_DIR}:
#   install(TARGETS mydrv LIBRARY DESTINATION ${ZUL_DRIVER_INSTALL_DIR} COMPONENT zul-driver-mydrv)
# and gets its package, depending on zul, without further set-up here.
# Included at the end of the top CMakeLists, once every folder has been read.

set(ZUL_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(ZUL_DRIVER_FULL_DIR ${CMAKE_INSTALL_PREFIX}/${ZUL_DRIVER_INSTALL_DIR})
set(ZUL_EXAMPLE_CONF ${CMAKE_INSTALL_FULL_DATADIR}/zul/port.conf.example)
set(ZUL_SYSTEMD_UNIT_DIR lib/systemd/system CACHE STRING "systemd unit folder, relative to the install prefix")

# ---- zul: unit, example settings, the user, man pages ------------------------
if(TARGET zul)
  configure_file(${ZUL_PACKAGING_DIR}/systemd/zul@.service.in ${CMAKE_BINARY_DIR}/packaging/zul@.service @ONLY)
  configure_file(${ZUL_PACKAGING_DIR}/port.conf.example ${CMAKE_BINARY_DIR}/packaging/port.conf.example @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/zul@.service DESTINATION ${ZUL_SYSTEMD_UNIT_DIR} COMPONENT zul)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/port.conf.example DESTINATION ${CMAKE_INSTALL_DATADIR}/zul COMPONENT zul)
  install(FILES ${ZUL_PACKAGING_DIR}/debian/sysusers-zul.conf DESTINATION lib/sysusers.d RENAME zul.conf COMPONENT zul)
endif()

# ---- zul-mqtt: unit -----------------------------------------------------------
if(TARGET zulmqtt)
  set(ZULMQTT_EXAMPLES ${CMAKE_INSTALL_FULL_DATADIR}/doc/zul-mqtt/examples/zulmqtt.toml)
  configure_file(${ZUL_PACKAGING_DIR}/systemd/zulmqtt@.service.in ${CMAKE_BINARY_DIR}/packaging/zulmqtt@.service @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/zulmqtt@.service DESTINATION ${ZUL_SYSTEMD_UNIT_DIR} COMPONENT zul-mqtt)
endif()

# ---- examples: a project per driver, a port's settings, a bridge ----------------
# Each parses (packaging/tests/packages.sh runs zulproj check and zulmqtt --check on them).
if(TARGET zul)
  install(FILES ${ZUL_PACKAGING_DIR}/examples/simplc-project.toml ${ZUL_PACKAGING_DIR}/examples/modbus-project.toml
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/zul/examples COMPONENT zul)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/port.conf.example DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/zul/examples
          RENAME port.conf COMPONENT zul)
endif()
if(TARGET zulmqtt)
  install(FILES ${ZUL_PACKAGING_DIR}/examples/zulmqtt.toml DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/zul-mqtt/examples
          COMPONENT zul-mqtt)
endif()

# ---- zul-web: unit, example configuration, the user ---------------------------
if(TARGET zulweb)
  set(ZULWEB_EXAMPLE_CONF ${CMAKE_INSTALL_FULL_DATADIR}/zulweb/zulweb.toml.example)
  configure_file(${ZUL_PACKAGING_DIR}/systemd/zulweb@.service.in ${CMAKE_BINARY_DIR}/packaging/zulweb@.service @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/zulweb@.service DESTINATION ${ZUL_SYSTEMD_UNIT_DIR} COMPONENT zul-web)
  install(FILES ${ZUL_PACKAGING_DIR}/zulweb.toml.example DESTINATION ${CMAKE_INSTALL_DATADIR}/zulweb COMPONENT zul-web)
  install(FILES ${ZUL_PACKAGING_DIR}/debian/sysusers-zulweb.conf DESTINATION lib/sysusers.d RENAME zulweb.conf COMPONENT zul-web)
endif()

# ---- zul-dev: pkg-config file next to the installed header ------------------
configure_file(${ZUL_PACKAGING_DIR}/zul-plcdrv.pc.in ${CMAKE_BINARY_DIR}/packaging/zul-plcdrv.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/zul-plcdrv.pc DESTINATION ${CMAKE_INSTALL_DATADIR}/pkgconfig COMPONENT zul-dev)

# ---- man pages: one per program, with the program's --help text ------------
# zul_man_page(program section component [HELP]): HELP runs "program --help"
# (through the emulator when cross-compiling) to fill the page.
set(zul_man_pages)
function(zul_man_page program section component)
  if(NOT TARGET ${program})
    return()
  endif()
  set(out ${CMAKE_BINARY_DIR}/man/${program}.${section}.gz)
  set(template ${ZUL_PACKAGING_DIR}/man/${program}.${section}.in)
  set(run)
  if(ARGN STREQUAL "HELP")
    set(run "${CMAKE_CROSSCOMPILING_EMULATOR};$<TARGET_FILE:${program}>;--help")
  endif()
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen
            ${CMAKE_COMMAND} "-DTEMPLATE=${template}" "-DOUT=${out}" "-DPROGRAM=${run}"
            "-DVERSION=${PROJECT_VERSION}" "-DDRIVER_DIR=${ZUL_DRIVER_FULL_DIR}"
            -P ${PROJECT_SOURCE_DIR}/cmake/manpage.cmake
    DEPENDS ${template} ${PROJECT_SOURCE_DIR}/cmake/manpage.cmake ${program}
    COMMENT "Man page ${program}(${section})" VERBATIM)
  install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
  set(zul_man_pages ${zul_man_pages} ${out} PARENT_SCOPE)
endfunction()
zul_man_page(zul 8 zul)
zul_man_page(zulctl 1 zul HELP)
zul_man_page(zulproj 1 zul HELP)
zul_man_page(qmtools-cli 1 qmtools HELP)
zul_man_page(QMTools 1 qmtools HELP)
if(TARGET zulmqtt)
  zul_man_page(zulmqtt 1 zul-mqtt HELP)
endif()
if(TARGET zulweb)
  zul_man_page(zulweb 1 zul-web HELP)
endif()
zul_man_page(zuls7 7 zul-driver-s7)
# Pages of file formats (5) and drivers (7), not of a program.
function(zul_doc_page name section component)
  set(out ${CMAKE_BINARY_DIR}/man/${name}.${section}.gz)
  set(template ${ZUL_PACKAGING_DIR}/man/${name}.${section}.in)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} "-DTEMPLATE=${template}" "-DOUT=${out}"
            "-DVERSION=${PROJECT_VERSION}" "-DDRIVER_DIR=${ZUL_DRIVER_FULL_DIR}" "-DDATADIR=${CMAKE_INSTALL_FULL_DATADIR}"
            -P ${PROJECT_SOURCE_DIR}/cmake/manpage.cmake
    DEPENDS ${template} ${PROJECT_SOURCE_DIR}/cmake/manpage.cmake
    COMMENT "Man page ${name}(${section})" VERBATIM)
  install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
  set(zul_man_pages ${zul_man_pages} ${out} PARENT_SCOPE)
endfunction()
if(TARGET zul)
  zul_doc_page(zulproj 5 zul)
  zul_doc_page(zul-port.conf 5 zul)
endif()
if(TARGET zulmqtt)
  zul_doc_page(zulmqtt.conf 5 zul-mqtt)
endif()
if(TARGET simplc)
  zul_doc_page(zulsimplc 7 zul-driver-simplc)
endif()
if(TARGET zulmodbus)
  zul_doc_page(zulmodbus 7 zul-driver-modbus)
endif()
add_custom_target(man_pages ALL DEPENDS ${zul_man_pages})

# ---- Debian packages -------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME panel-suite)
set(CPACK_PACKAGE_VENDOR "Panel suite developers")
set(CPACK_PACKAGE_CONTACT "Panel suite developers <panel-suite@example.invalid>")
# Packages hold the paths the tree was configured with (units, pkg-config
# file, man pages name them): scripts/package configures with the prefix /usr.
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
# No suite-wide summary: CPack would put it before every package's own
# (each package's first Description line is its own summary, set below).
if(ZUL_DEB_ARCHITECTURE)   # set by the cross toolchain files; scripts/package reads it from the cache
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${ZUL_DEB_ARCHITECTURE})
  set(ZUL_DEB_ARCHITECTURE ${ZUL_DEB_ARCHITECTURE} CACHE INTERNAL "Debian architecture of the packages")
endif()

# Summary line and long description of each package, by component.
set(zul_deb_zul_summary "PLC data server of an operator panel")
set(zul_deb_zul_text "zul keeps PLC register values up to date in shared files, one process\nper communication port, with plug-in drivers; zulctl is its command-line\nclient, zulproj builds its project files. A systemd template unit\nzul@.service runs one port per instance.")
set(zul_deb_zul-dev_summary "plug-in interface of the zul PLC data server")
set(zul_deb_zul-dev_text "The header zul/plcdrv.h and the pkg-config file zul-plcdrv for building\nPLC driver plug-ins of zul.")
set(zul_deb_qmtools_summary "system image loader for operator panels")
set(zul_deb_qmtools_text "QMTools (desktop program) and qmtools-cli download start-up logo,\nkernel, root file system and boot loader images to an operator panel\nover USB; a udev rule lets normal users open the panel.")
set(zul_deb_zul-driver-simplc_summary "simulated PLC plug-in for zul")
set(zul_deb_zul-driver-simplc_text "A PLC simulated in memory behind zul's plug-in interface, for tests and\ndemonstrations.")
set(zul_deb_zul-driver-modbus_summary "Modbus plug-in for zul")
set(zul_deb_zul-mqtt_summary "MQTT bridge of the zul PLC data server")
set(zul_deb_zul-mqtt_text "zulmqtt keeps chosen PLC registers of one zul port logged on, publishes\ntheir values to an MQTT broker and carries out writes sent through it.")
set(zul_deb_zul-web_summary "web console of the zul PLC data server")
set(zul_deb_zul-web_text "zulweb serves a web console of one zul port: live register values,\ntrends, writes for operators and the port's health, with a JSON API.\nA systemd template unit zulweb@.service runs one console per port.")
set(zul_deb_zul-driver-modbus_text "Speaks Modbus RTU and TCP to PLCs for the zul data server.")
set(zul_deb_zul-driver-s7_summary "Siemens S7 plug-in for zul")
set(zul_deb_zul-driver-s7_text "Speaks S7 communication over ISO-on-TCP to Siemens S7-300/400,\nS7-1200/1500 and S7-200 SMART CPUs for the zul data server.")

get_cmake_property(CPACK_COMPONENTS_ALL COMPONENTS)
list(REMOVE_ITEM CPACK_COMPONENTS_ALL Unspecified)
foreach(comp ${CPACK_COMPONENTS_ALL})
  string(TOUPPER ${comp} COMP)
  set(summary "${zul_deb_${comp}_summary}")
  set(text "${zul_deb_${comp}_text}")
  if(comp MATCHES "^zul-driver-(.*)$")
    if(NOT summary)
      set(summary "${CMAKE_MATCH_1} plug-in for zul")
      set(text "A PLC driver plug-in of the zul data server, installed in\n${ZUL_DRIVER_FULL_DIR}.")
    endif()
    set(CPACK_DEBIAN_${COMP}_PACKAGE_DEPENDS "zul (= ${PROJECT_VERSION})")
  endif()
  set(CPACK_COMPONENT_${COMP}_DESCRIPTION "${summary}\n${text}")
  set(CPACK_DEBIAN_${COMP}_PACKAGE_NAME ${comp})
  # Every package carries its copyright and changelog.
  install(FILES ${ZUL_PACKAGING_DIR}/debian/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${comp} COMPONENT ${comp})
  install(FILES ${CMAKE_BINARY_DIR}/packaging/changelog.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${comp} COMPONENT ${comp})
endforeach()
set(CPACK_DEBIAN_ZUL-DEV_PACKAGE_ARCHITECTURE all)
# CPack takes maintainer scripts by their file names.
# zul: the user, and the running ports restarted on an upgrade and stopped on removal.
configure_file(${ZUL_PACKAGING_DIR}/debian/zul.postinst ${CMAKE_BINARY_DIR}/packaging/zul/postinst COPYONLY)
configure_file(${ZUL_PACKAGING_DIR}/debian/zul.prerm ${CMAKE_BINARY_DIR}/packaging/zul/prerm COPYONLY)
set(CPACK_DEBIAN_ZUL_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/packaging/zul/postinst ${CMAKE_BINARY_DIR}/packaging/zul/prerm)
set(CPACK_DEBIAN_ZUL_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# zulweb runs in zul's group and serves Debian's Chart.js.
configure_file(${ZUL_PACKAGING_DIR}/debian/zul-web.postinst ${CMAKE_BINARY_DIR}/packaging/zul-web/postinst COPYONLY)
set(CPACK_DEBIAN_ZUL-WEB_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/packaging/zul-web/postinst)
set(CPACK_DEBIAN_ZUL-WEB_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_ZUL-WEB_PACKAGE_DEPENDS "zul (= ${PROJECT_VERSION}), libjs-chart.js")
# zulmqtt bridges a running zul (it runs as zul's user); its bridges follow upgrades and removal too.
configure_file(${ZUL_PACKAGING_DIR}/debian/zul-mqtt.postinst ${CMAKE_BINARY_DIR}/packaging/zul-mqtt/postinst COPYONLY)
configure_file(${ZUL_PACKAGING_DIR}/debian/zul-mqtt.prerm ${CMAKE_BINARY_DIR}/packaging/zul-mqtt/prerm COPYONLY)
set(CPACK_DEBIAN_ZUL-MQTT_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/packaging/zul-mqtt/postinst ${CMAKE_BINARY_DIR}/packaging/zul-mqtt/prerm)
set(CPACK_DEBIAN_ZUL-MQTT_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_ZUL-MQTT_PACKAGE_DEPENDS "zul (= ${PROJECT_VERSION})")

# A Debian changelog with the one entry of this version.
string(TIMESTAMP zul_changelog_date "%a, %d %b %Y 00:00:00 +0000" UTC)
file(WRITE ${CMAKE_BINARY_DIR}/packaging/changelog
  "panel-suite (${PROJECT_VERSION}) unstable; urgency=medium\n\n"
  "  * Release ${PROJECT_VERSION}.\n\n"
  " -- ${CPACK_PACKAGE_CONTACT}  ${zul_changelog_date}\n")
execute_process(COMMAND gzip -9nf ${CMAKE_BINARY_DIR}/packaging/changelog)

include(CPack)

# ---- tests of the installed files ---------------------------------------------
if(PANEL_BUILD_TESTS AND TARGET zul AND NOT CMAKE_CROSSCOMPILING)
  find_program(SYSTEMD_ANALYZE systemd-analyze)
  if(SYSTEMD_ANALYZE)
    add_test(NAME zul_unit_verify COMMAND sh ${ZUL_PACKAGING_DIR}/tests/unit-verify.sh ${CMAKE_BINARY_DIR})
    set_tests_properties(zul_unit_verify PROPERTIES LABELS packaging TIMEOUT 120)
    if(TARGET zulmqtt)
      add_test(NAME zulmqtt_unit_verify
               COMMAND sh ${ZUL_PACKAGING_DIR}/tests/unit-verify.sh ${CMAKE_BINARY_DIR} zul-mqtt zulmqtt@.service zulmqtt.1.gz)
      set_tests_properties(zulmqtt_unit_verify PROPERTIES LABELS packaging TIMEOUT 120)
    endif()
    if(TARGET zulweb)
      add_test(NAME zulweb_unit_verify
               COMMAND sh ${ZUL_PACKAGING_DIR}/tests/unit-verify.sh ${CMAKE_BINARY_DIR} zul-web zulweb@.service zulweb.1.gz)
      set_tests_properties(zulweb_unit_verify PROPERTIES LABELS packaging TIMEOUT 120)
    endif()
  endif()
endif()
