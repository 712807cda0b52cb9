# The Debian package, cpack -G DEB in a Linux build: the program, its
# manual and the README where the install puts them, and what Debian's
# policy asks of a package beside them, in the package's files only
# (cmake/DebianPackage.cmake): the licence as the copyright file in
# Debian's format, the changelog and the manual, compressed, and the
# program without the sections Debian's strip takes out. Making it
# needs dpkg-shlibdeps (apt-get install dpkg-dev), which computes the
# dependencies.
set(INSTREG_DEB_MAINTAINER "instreg maintainers <instreg@example.org>" CACHE STRING
    "The Debian package's Maintainer field: a name and an address")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${INSTREG_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)
# Below the synopsis, the project's description; CPack indents it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"instreg takes an instrument model from the [INSTR] section of a
description file and writes it into the first free slot, or the slot
that already holds the same model code, of durivor.ini below the
framework's directory named by VXIPNPPATH. Instrument installers run it
once and read its exit status. The file is changed as one atomic
replacement under a lock, and never partly written.")

# The changelog's newest entry is this version's: a release without one
# fails here rather than in the package.
file(STRINGS ${PROJECT_SOURCE_DIR}/doc/changelog changelog_top LIMIT_COUNT 1)
if(NOT changelog_top MATCHES "^instreg \\(([^)]+)\\) ")
  message(FATAL_ERROR "doc/changelog: the first line is no Debian changelog entry")
elseif(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "doc/changelog: the newest entry is ${CMAKE_MATCH_1}, the project "
                      "${PROJECT_VERSION}: add the version's entry")
endif()

# The copyright file: the licence in Debian's format, its text made from
# LICENSE, indented, a blank line as " .".
file(READ ${PROJECT_SOURCE_DIR}/LICENSE license)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]+)" holder "${license}")
set(holder "${CMAKE_MATCH_1}")
string(REGEX REPLACE "^MIT License\n+" "" license "${license}")
string(REGEX REPLACE "\n+$" "" license "${license}")
string(REPLACE "\n\n" "\n.\n" license "${license}")
string(REPLACE "\n" "\n " license " ${license}")
file(WRITE ${CMAKE_BINARY_DIR}/debian/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: instreg

Files: *
Copyright: ${holder}
License: Expat
${license}
")

# The package's manual: the licence is in the copyright file, and the
# place of both is known once CPack has chosen the package's prefix.
function(instreg_debian_manual)
  set(INSTREG_LICENSE copyright)
  set(INSTREG_DOC_PLACE "in\n.IR \\%@PACKAGE_PREFIX@/share/doc/instreg .")
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/debian/instreg.1 CONTENT "${manual}" @ONLY)
endfunction()
instreg_debian_manual()

set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/DebianPackage.cmake)
# (Only CPACK_ variables reach CPack's configuration.)
set(CPACK_INSTREG_COPYRIGHT ${CMAKE_BINARY_DIR}/debian/copyright)
set(CPACK_INSTREG_CHANGELOG ${PROJECT_SOURCE_DIR}/doc/changelog)
set(CPACK_INSTREG_MANUAL ${CMAKE_BINARY_DIR}/debian/instreg.1)
set(CPACK_INSTREG_STRIP ${CMAKE_STRIP})
