# Included by WindowsTests.cmake once the Windows build and Wine are
# there: the example installers of examples/installers/, built around the
# Windows build's instreg.exe with makensis and wixl and installed under
# Wine (cmake/InstallerTest.cmake). A missing tool is a skipped test, or,
# with INSTREG_WINDOWS_TESTS=ON, an error.

# The zip's README shows the examples' own lines.
add_test(NAME installer_readme_snippets
         COMMAND ${CMAKE_COMMAND} -DREADME=${PROJECT_SOURCE_DIR}/doc/README-windows.txt
                 -DEXAMPLES=${PROJECT_SOURCE_DIR}/examples/installers
                 -P ${PROJECT_SOURCE_DIR}/cmake/CheckInstallerSnippets.cmake)

find_program(MAKENSIS makensis)
find_program(WIXL wixl)
set(installer_makers nsis MAKENSIS "makensis (apt-get install nsis)"
                     msi WIXL "wixl (apt-get install wixl)")
while(installer_makers)
  list(POP_FRONT installer_makers kind maker package)
  if(NOT ${maker})
    if(INSTREG_WINDOWS_TESTS STREQUAL "ON")
      message(FATAL_ERROR "Installer tests: installer_${kind} needs ${package}")
    endif()
    message(STATUS "installer_${kind}: SKIPPED, needs ${package}")
    add_test(NAME installer_${kind}_skipped
             COMMAND sh -c "echo \"$0\"; exit 77" "installer_${kind} SKIPPED: needs ${package}")
    set_tests_properties(installer_${kind}_skipped PROPERTIES SKIP_RETURN_CODE 77)
    continue()
  endif()
  add_test(NAME installer_${kind}
           COMMAND ${CMAKE_COMMAND} -DKIND=${kind} -DMAKER=${${maker}}
                   -DWINE=${INSTREG_WINE_LAUNCHER} -DEXE=${INSTREG_WINDOWS_EXE}
                   -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
                   -DSCRATCH=${CMAKE_BINARY_DIR}/tests/installer_${kind}
                   -P ${PROJECT_SOURCE_DIR}/cmake/InstallerTest.cmake)
  # The system variable the test sets in the prefix's registry is seen by
  # every Wine program: the prefix's lock keeps the other tests out while
  # it runs, and installer_environment_cleanup removes it, should the test
  # have been stopped before it could.
  instreg_wine_tests(wine installer_${kind})
  set_tests_properties(installer_${kind} PROPERTIES FIXTURES_REQUIRED "wine;installers")
  set(installer_tests TRUE)
endwhile()
if(installer_tests)
  add_test(NAME installer_environment_cleanup
           COMMAND sh -c [=["$0" reg delete "$1" /v VXIPNPPATH /f >/dev/null 2>&1
                            ! "$0" reg query "$1" /v VXIPNPPATH >/dev/null 2>&1]=]
                   ${INSTREG_WINE_LAUNCHER}
                   "HKLM\\System\\CurrentControlSet\\Control\\Session Manager\\Environment")
  instreg_wine_tests(wine installer_environment_cleanup)
  set_tests_properties(installer_environment_cleanup PROPERTIES FIXTURES_CLEANUP installers)
endif()
