# From the Linux build: builds the same sources for Windows with mingw-w64
# (in windows/ below this build) and runs the Windows tests under Wine.
#
# INSTREG_WINDOWS_TESTS: AUTO (when the tools are there; otherwise the
# skip shows as a skipped test), ON (missing tools are an error), OFF.
set(INSTREG_WINDOWS_TESTS AUTO CACHE STRING "Build for Windows and test under Wine: AUTO, ON or OFF")
set_property(CACHE INSTREG_WINDOWS_TESTS PROPERTY STRINGS AUTO ON OFF)

if(INSTREG_WINDOWS_TESTS STREQUAL "OFF")
  return()
endif()

include(${PROJECT_SOURCE_DIR}/cmake/Wine.cmake)
find_program(MINGW_CXX x86_64-w64-mingw32-g++-posix)
instreg_find_wine()

if(NOT MINGW_CXX OR NOT WINE_FOUND)
  set(reason "needs x86_64-w64-mingw32-g++-posix, Wine and setarch (apt-get install g++-mingw-w64-x86-64 wine64 util-linux)")
  if(INSTREG_WINDOWS_TESTS STREQUAL "ON")
    message(FATAL_ERROR "Windows tests: ${reason}")
  endif()
  message(STATUS "Windows build and tests: SKIPPED, ${reason}")
  add_test(NAME windows_tests_skipped
           COMMAND sh -c "echo 'Windows tests SKIPPED: ${reason}'; exit 77")
  set_tests_properties(windows_tests_skipped PROPERTIES SKIP_RETURN_CODE 77)
  return()
endif()
message(STATUS "Windows build and tests: with ${MINGW_CXX} and ${WINE}")

include(ExternalProject)
set(windows_dir ${CMAKE_BINARY_DIR}/windows)
set(INSTREG_WINDOWS_EXE ${windows_dir}/instreg.exe)
# The Windows build runs when a file it is made from changes, so that an
# unchanged tree builds nothing.
file(GLOB_RECURSE windows_sources CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/src/* ${PROJECT_SOURCE_DIR}/platform/*
  ${PROJECT_SOURCE_DIR}/tests/* ${PROJECT_SOURCE_DIR}/cmake/*
  ${PROJECT_SOURCE_DIR}/doc/*)
list(APPEND windows_sources ${PROJECT_SOURCE_DIR}/CMakeLists.txt
     ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE)
ExternalProject_Add(windows
  SOURCE_DIR ${PROJECT_SOURCE_DIR}
  BINARY_DIR ${windows_dir}
  CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/mingw-w64.cmake
             -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
             -DINSTREG_WERROR=${INSTREG_WERROR}
             -DBUILD_TESTING=ON
  BUILD_ALWAYS OFF
  INSTALL_COMMAND ""
  USES_TERMINAL_BUILD ON)
ExternalProject_Add_Step(windows sources
  COMMENT "Windows build: sources changed"
  DEPENDEES configure
  DEPENDERS build
  DEPENDS ${windows_sources})

instreg_add_wine_server(windows_ wine)

# The version block of the file's properties, and the application manifest.
add_test(NAME windows_version_resource
         COMMAND ${CMAKE_COMMAND} -DEXE=${INSTREG_WINDOWS_EXE} -DVERSION=${PROJECT_VERSION}
                 -P ${PROJECT_SOURCE_DIR}/cmake/CheckVersionResource.cmake)
find_program(MINGW_WINDRES x86_64-w64-mingw32-windres)
add_test(NAME windows_manifest
         COMMAND ${CMAKE_COMMAND} -DEXE=${INSTREG_WINDOWS_EXE} -DWINDRES=${MINGW_WINDRES}
                 -P ${PROJECT_SOURCE_DIR}/cmake/CheckManifest.cmake)

# The hardening instreg.exe is built with.
find_program(MINGW_OBJDUMP x86_64-w64-mingw32-objdump)
add_test(NAME windows_hardening
         COMMAND ${CMAKE_COMMAND} -DPROGRAM=${INSTREG_WINDOWS_EXE} -DOBJDUMP=${MINGW_OBJDUMP}
                 -P ${PROJECT_SOURCE_DIR}/cmake/CheckHardening.cmake)

# The manual the zip holds, as a page and, where groff renders it, as text.
find_program(GROFF groff)
if(GROFF)
  set(windows_manual_text -DTEXT=${windows_dir}/instreg.txt)
endif()
add_test(NAME windows_manual
         COMMAND ${CMAKE_COMMAND} -DPAGE=${windows_dir}/instreg.1 ${windows_manual_text}
                 -P ${PROJECT_SOURCE_DIR}/cmake/CheckWindowsManual.cmake)

# The contract on three backends: the project's layer here and under Wine,
# and the system's own API under Wine.
add_test(NAME windows_platform_conformance
         COMMAND ${INSTREG_WINE_LAUNCHER} ${windows_dir}/tests/platform_conformance_test.exe)
add_test(NAME windows_platform_conformance_system
         COMMAND ${INSTREG_WINE_LAUNCHER} ${windows_dir}/tests/platform_conformance_system.exe)
add_test(NAME windows_end_to_end
         COMMAND end_to_end_test --tool=${windows_dir}/instreg.exe
                 --launcher=${INSTREG_WINE_LAUNCHER} --windows-paths
                 --holder=${windows_dir}/tests/hold_file.exe
                 --dumps=${windows_dir}/tests/profile_dump.exe,${windows_dir}/tests/profile_dump_system.exe
                 --system-tool=${windows_dir}/bench/system_api/instreg_system.exe)
# The Windows backend's own promises, every call of its table failed in turn.
add_test(NAME windows_profile_test
         COMMAND ${INSTREG_WINE_LAUNCHER} ${windows_dir}/tests/windows_profile_test.exe)
set(windows_tests windows_platform_conformance
                  windows_platform_conformance_system windows_profile_test
                  windows_end_to_end)
instreg_wine_tests(wine ${windows_tests})

# The README's batch file under Wine's cmd, beside instreg.exe.
add_test(NAME windows_readme_batch
         COMMAND readme_examples_test --tool=${windows_dir}/instreg.exe
                 --launcher=${INSTREG_WINE_LAUNCHER} --sources=${PROJECT_SOURCE_DIR}
                 --gtest_filter=ReadmeBatch.*)
instreg_wine_tests(wine windows_readme_batch)

# The example installers, built and installed as an installer's author
# would.
include(${PROJECT_SOURCE_DIR}/cmake/InstallerTests.cmake)

# instreg.exe killed at random moments of its write into a large
# configuration: the file is always whole, the next run completes it. A
# run that fails says why, Wine's own errors included.
add_test(NAME windows_kills
         COMMAND kill_test --tool=${windows_dir}/instreg.exe
                 --launcher=${INSTREG_WINE_LAUNCHER})
instreg_wine_tests(wine windows_kills)
set_tests_properties(windows_kills PROPERTIES TIMEOUT 900
  ENVIRONMENT_MODIFICATION "WINEDEBUG=set:-all,err+all")

# The two builds on one host exclude each other: a run of either holding
# the lock holds a run of the other off.
find_program(STRACE strace)
set(both_strace "")
if(STRACE)
  set(both_strace --strace=${STRACE})
endif()
add_test(NAME windows_both_builds
         COMMAND both_builds_test --tool=$<TARGET_FILE:instreg>
                 --windows-tool=${windows_dir}/instreg.exe
                 --launcher=${INSTREG_WINE_LAUNCHER} ${both_strace})
instreg_wine_tests(wine windows_both_builds)

# What the Unix side sees of instreg.exe's files: their modes, and what a
# link another user puts at the lock file's name leads to.
add_test(NAME windows_access
         COMMAND wine_access_test --tool=${windows_dir}/instreg.exe
                 --launcher=${INSTREG_WINE_LAUNCHER})
instreg_wine_tests(wine windows_access)

# The benchmark's tool on the system's profile API and its floor are built
# in the Windows tree too: they are rebuilt when their own sources change.
file(GLOB system_api_sources CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/bench/system_api/* ${PROJECT_SOURCE_DIR}/bench/floor/*
  ${PROJECT_SOURCE_DIR}/bench/call_profile/*)
ExternalProject_Add_Step(windows system_api_sources
  COMMENT "Windows build: the benchmark's system API tool changed"
  DEPENDEES configure
  DEPENDERS build
  DEPENDS ${system_api_sources})
set(INSTREG_SYSTEM_API_EXE ${windows_dir}/bench/system_api/instreg_system.exe)
set(INSTREG_WINDOWS_FLOOR_EXE ${windows_dir}/bench/floor/registration_floor.exe)
