# Run by CPack once the files are installed in its staging directory,
# before they are packed (CPACK_PRE_BUILD_SCRIPTS); it changes only a
# Debian package's files: the manual compressed, and beside the README
# the copyright file and the compressed changelog, as Debian's policy
# asks. gzip -n keeps the file's name and time out of the archive, so
# that the same sources make the same package.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
if(NOT EXISTS "${root}/bin/instreg")
  message(FATAL_ERROR "Debian package: no bin/instreg below ${root}")
endif()
set(doc "${root}/share/doc/instreg")
file(COPY_FILE "${CPACK_INSTREG_COPYRIGHT}" "${doc}/copyright")
file(COPY_FILE "${CPACK_INSTREG_CHANGELOG}" "${doc}/changelog")
foreach(file "${doc}/changelog" "${root}/share/man/man1/instreg.1")
  execute_process(COMMAND gzip -9nf "${file}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "Debian package: gzip ${file} failed")
  endif()
endforeach()
