# Run by CPack once the files are installed in its staging directory,
# before they are packed (CPACK_PRE_BUILD_SCRIPTS); it changes only a
# Debian package's files: the program without the sections Debian's strip
# removes, the manual that names the package's places, compressed, and
# beside the README the copyright file, which holds the licence, and the
# compressed changelog, as Debian's policy asks. gzip -n keeps the file's
# name and time out of the archive, so that the same sources make the
# same package.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
if(NOT EXISTS "${root}/bin/instreg")
  message(FATAL_ERROR "Debian package: no bin/instreg below ${root}")
endif()
# The compilers' names (.comment) and notes, which dh_strip removes too.
execute_process(COMMAND "${CPACK_INSTREG_STRIP}" --remove-section=.comment
                        --remove-section=.note "${root}/bin/instreg"
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "Debian package: ${CPACK_INSTREG_STRIP} bin/instreg failed")
endif()
set(doc "${root}/share/doc/instreg")
file(COPY_FILE "${CPACK_INSTREG_COPYRIGHT}" "${doc}/copyright")
file(REMOVE "${doc}/LICENSE")
file(COPY_FILE "${CPACK_INSTREG_CHANGELOG}" "${doc}/changelog")
# The manual that names the package's own places.
set(manual "${root}/share/man/man1/instreg.1")
file(READ "${CPACK_INSTREG_MANUAL}" text)
string(REPLACE "@PACKAGE_PREFIX@" "${CPACK_PACKAGING_INSTALL_PREFIX}" text "${text}")
file(WRITE "${manual}" "${text}")
foreach(file "${doc}/changelog" "${manual}")
  execute_process(COMMAND gzip -9nf "${file}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "Debian package: gzip ${file} failed")
  endif()
endforeach()
