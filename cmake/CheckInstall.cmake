# cmake -DBUILD_DIR=<build> -DPREFIX=<dir> -DCONFIGURED_PREFIX=<prefix>
#       -P CheckInstall.cmake
#
# Installs the build into PREFIX and checks what lands there: the tool in
# bin/, the manual in share/man/man1/, the README and the licence in
# share/doc/instreg/, that the manual says where they are without naming
# the prefix the build was configured with (the install may choose
# another), and that the installed tool looks for instr.ini beside itself.
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed")
endif()
foreach(file bin/instreg share/man/man1/instreg.1 share/doc/instreg/README.md
             share/doc/instreg/LICENSE)
  if(NOT EXISTS "${PREFIX}/${file}")
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
file(READ "${PREFIX}/share/man/man1/instreg.1" manual)
if(manual MATCHES "@[A-Z_]+@")
  message(FATAL_ERROR "the manual lacks its version or paths")
endif()
string(FIND "${manual}" "${CONFIGURED_PREFIX}/" configured)
if(NOT configured EQUAL -1)
  message(FATAL_ERROR "the manual names the configured prefix ${CONFIGURED_PREFIX}")
endif()
if(NOT manual MATCHES "README.md ,\nand the licence,\n[.]IR [\\]%LICENSE ,\nin\n[.]I [\\]%share/doc/instreg\n")
  message(FATAL_ERROR "the manual does not say where the README is")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" -E env --unset=VXIPNPPATH "${PREFIX}/bin/instreg"
                RESULT_VARIABLE status OUTPUT_VARIABLE output)
set(expected "Error reading source file \"${PREFIX}/bin/instr.ini\" (2)\n")
if(NOT status EQUAL 1 OR NOT output STREQUAL expected)
  message(FATAL_ERROR "installed tool: status ${status}, output '${output}'")
endif()
file(REMOVE_RECURSE "${PREFIX}")
