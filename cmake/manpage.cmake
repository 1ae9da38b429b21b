# Writes one gzipped man page from its template, putting the program's own
# --help text where the template says @HELP@ (cmake -P, run at build time):
#   -DTEMPLATE=x.1.in -DOUT=x.1.gz [-DPROGRAM="prog;--help"] [-DVERSION=v] [-DDRIVER_DIR=d]
file(READ "${TEMPLATE}" page)
if(PROGRAM)
  execute_process(COMMAND ${PROGRAM} OUTPUT_VARIABLE help ERROR_VARIABLE help_err RESULT_VARIABLE ignored)
  if(help STREQUAL "")   # some programs print their usage on standard error
    set(help "${help_err}")
  endif()
  # roff: backslashes escaped, lines that would read as requests guarded.
  string(REPLACE "\\" "\\e" help "${help}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" help "${help}")
  string(STRIP "${help}" help)
  string(REPLACE "@HELP@" ".nf\n${help}\n.fi" page "${page}")
endif()
string(REPLACE "@PROJECT_VERSION@" "${VERSION}" page "${page}")
string(REPLACE "@ZUL_DRIVER_FULL_DIR@" "${DRIVER_DIR}" page "${page}")
string(REPLACE "@CMAKE_INSTALL_FULL_DATADIR@" "${DATADIR}" page "${page}")
get_filename_component(plain "${OUT}" NAME_WLE)
get_filename_component(dir "${OUT}" DIRECTORY)
file(WRITE "${dir}/${plain}" "${page}")
execute_process(COMMAND gzip -9nf "${dir}/${plain}" RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "gzip failed for ${dir}/${plain}")
endif()
