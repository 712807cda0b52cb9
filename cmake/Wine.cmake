# Wine for the tests, in the Linux build's Windows tests and in the Windows
# tree alike: a launcher that every Windows program of the tests is started
# through, a prefix of the build's own and a persistent server for it.
#
#   instreg_find_wine(): sets WINE_FOUND, and INSTREG_WINE_MISSING to what
#     to install when it is not.
#   instreg_add_wine_server(PREFIX FIXTURE): the tests PREFIXwine_start and
#     PREFIXwine_stop, the setup and cleanup of FIXTURE.
#   instreg_wine_tests(FIXTURE TEST...): runs the tests in that prefix, one
#     at a time, with the server of FIXTURE.
# INSTREG_WINE_LAUNCHER is the launcher, INSTREG_WINE_ENVIRONMENT the
# environment of every Wine run, INSTREG_WINE_SERVER the script that starts
# and stops the server (cmake/wine-server.sh).
function(instreg_find_wine)
  find_program(WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
  find_program(WINESERVER NAMES wineserver64 wineserver PATHS /usr/lib/wine
               NO_CMAKE_FIND_ROOT_PATH)
  find_program(SETARCH setarch NO_CMAKE_FIND_ROOT_PATH)
  if(WINE AND WINESERVER AND SETARCH)
    set(WINE_FOUND TRUE PARENT_SCOPE)
  else()
    set(WINE_FOUND FALSE PARENT_SCOPE)
    set(INSTREG_WINE_MISSING "Wine and setarch (apt-get install wine64 util-linux)"
        PARENT_SCOPE)
  endif()
endfunction()

set(INSTREG_WINE_LAUNCHER ${CMAKE_BINARY_DIR}/run-wine)
set(INSTREG_WINE_SERVER sh ${PROJECT_SOURCE_DIR}/cmake/wine-server.sh)
set(INSTREG_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine-prefix)
# The prefix is made once and kept by the persistent server, so that each
# case takes milliseconds.
set(INSTREG_WINE_ENVIRONMENT
  WINEPREFIX=${INSTREG_WINE_PREFIX}
  WINEDEBUG=-all
  WINEDLLOVERRIDES=mscoree,mshtml=)

function(instreg_add_wine_server prefix fixture)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/run-wine.sh.in ${INSTREG_WINE_LAUNCHER}
                 @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
                 GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  add_test(NAME ${prefix}wine_start
           COMMAND ${INSTREG_WINE_SERVER} start ${INSTREG_WINE_LAUNCHER} ${WINESERVER})
  add_test(NAME ${prefix}wine_stop
           COMMAND ${INSTREG_WINE_SERVER} stop ${INSTREG_WINE_LAUNCHER} ${WINESERVER})
  set_tests_properties(${prefix}wine_start PROPERTIES FIXTURES_SETUP ${fixture})
  set_tests_properties(${prefix}wine_stop PROPERTIES FIXTURES_CLEANUP ${fixture})
  instreg_wine_tests(${fixture} ${prefix}wine_start ${prefix}wine_stop)
endfunction()

function(instreg_wine_tests fixture)
  set_tests_properties(${ARGN} PROPERTIES
    ENVIRONMENT "${INSTREG_WINE_ENVIRONMENT}" RESOURCE_LOCK ${fixture})
  list(FILTER ARGN EXCLUDE REGEX "wine_(start|stop)$")
  if(ARGN)
    set_tests_properties(${ARGN} PROPERTIES FIXTURES_REQUIRED ${fixture})
  endif()
endfunction()
