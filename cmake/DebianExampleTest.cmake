# cmake -DINSTREG=<instreg> -DSOURCE_DIR=<source tree> -DSCRATCH=<dir>
#       -DDPKG=<dpkg> -DDPKG_DEB=<dpkg-deb> -P DebianExampleTest.cmake
#
# Builds a driver's package around the Debian maintainer scripts of
# examples/debian/, as they are shipped, with a description of the test's
# own, in a folder with spaces, and installs, upgrades and removes it with
# dpkg below a scratch root (--root, the scripts run without a chroot, on
# the built instreg found on PATH), whose framework root is the scripts'
# default, /opt/vxipnp/ below it: the configuration's bytes afterwards,
# written out here, are registered, registered once, and given back. A
# configuration without a first slot fails the install and stays as it
# was; an upgrade to a version that fails keeps the registration.
cmake_minimum_required(VERSION 3.25)

string(JOIN "\n" framework
  "[DEFINES]"
  "NumOfInstr=2"
  ""
  "[INSTR1]"
  "ModelCode=KV1010"
  "Driver=/usr/lib/korveld/kv1010.so"
  ""
  "[INSTR2]"
  "ModelCode=KV2200"
  "Driver=/usr/lib/korveld/kv2200.so"
  "")
string(JOIN "\n" registered
  "[DEFINES]"
  "NumOfInstr=3"
  ""
  "[INSTR1]"
  "ModelCode=KV1010"
  "Driver=/usr/lib/korveld/kv1010.so"
  ""
  "[INSTR2]"
  "ModelCode=KV2200"
  "Driver=/usr/lib/korveld/kv2200.so"
  ""
  "[INSTR3]"
  "ModelCode=KV3320"
  "Driver=/usr/lib/korveld/kv3320.so"
  "")
string(JOIN "\n" without_slot_1
  "[DEFINES]"
  "NumOfInstr=0"
  ""
  "[INSTR2]"
  "ModelCode=KV2200"
  "")
string(JOIN "\n" description
  "[INSTR]"
  "ModelCode=KV3320"
  "Driver=/usr/lib/korveld/kv3320.so"
  "")
string(JOIN "\n" control
  "Package: korveld-kv3320"
  "Version: 1.0.0"
  "Architecture: all"
  "Maintainer: instreg tests <instreg@example.org>"
  "Depends: instreg"
  "Description: Korveld KV-3320 driver (the instreg example's test)"
  "")

file(REMOVE_RECURSE "${SCRATCH}")
set(tree "${SCRATCH}/kv3320 package/tree")
file(MAKE_DIRECTORY "${tree}/DEBIAN" "${tree}/usr/share/korveld-kv3320")
foreach(script postinst prerm)
  file(COPY "${SOURCE_DIR}/examples/debian/${script}" DESTINATION "${tree}/DEBIAN"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                        GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
# The package, and a newer version of it whose description is broken.
function(build_package deb version instr)
  string(REPLACE "Version: 1.0.0" "Version: ${version}" changed "${control}")
  file(WRITE "${tree}/DEBIAN/control" "${changed}")
  file(WRITE "${tree}/usr/share/korveld-kv3320/instr.ini" "${instr}")
  execute_process(COMMAND "${DPKG_DEB}" --root-owner-group --build "${tree}" "${deb}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "dpkg-deb --build: status ${status}\n${output}")
  endif()
endfunction()
set(deb "${SCRATCH}/kv3320 package/korveld-kv3320_1.0.0_all.deb")
set(broken_deb "${SCRATCH}/kv3320 package/korveld-kv3320_1.0.1_all.deb")
build_package("${deb}" 1.0.0 "${description}")
build_package("${broken_deb}" 1.0.1 "[INSTR]\nDriver=/usr/lib/korveld/kv3320.so\n")

# A root for dpkg with its own database, and the framework below it.
function(make_root root bytes)
  file(MAKE_DIRECTORY "${root}/var/lib/dpkg/info" "${root}/var/lib/dpkg/updates"
       "${root}/opt/vxipnp/WINNT/KORVELD")
  file(WRITE "${root}/var/lib/dpkg/status" "")
  file(WRITE "${root}/opt/vxipnp/WINNT/KORVELD/durivor.ini" "${bytes}")
endfunction()

get_filename_component(instreg_dir "${INSTREG}" DIRECTORY)
set(not_root "")
execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT uid STREQUAL "0")
  set(not_root --force-not-root)
endif()
# dpkg with the scripts run outside a chroot: they find instreg on PATH and
# the root in DPKG_ROOT. VXIPNPPATH is unset, so that they take the
# framework's usual place.
function(dpkg root)
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -E env --unset=VXIPNPPATH
            "PATH=${instreg_dir}:$ENV{PATH}"
            "${DPKG}" "--root=${root}" --force-script-chrootless --force-depends
            ${not_root} ${ARGN}
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  set(status "${status}" PARENT_SCOPE)
  set(output "${output}" PARENT_SCOPE)
endfunction()

# Each case: NAME ROOT ARGUMENTS EXPECTED_STATUS EXPECTED, run in order:
# ARGUMENTS dpkg's, apart by commas; "failure" for any status but 0.
set(life "${SCRATCH}/life root")
set(failing "${SCRATCH}/failing root")
set(upgrading "${SCRATCH}/upgrading root")
make_root("${life}" "${framework}")
make_root("${failing}" "${without_slot_1}")
make_root("${upgrading}" "${framework}")
set(cases
  "the install registers|life|-i,${deb}|0|registered"
  "an upgrade keeps the one registration|life|-i,${deb}|0|registered"
  "the removal gives back the file byte for byte|life|-r,korveld-kv3320|0|framework"
  "a configuration without slot 1 fails the install|failing|-i,${deb}|failure|without_slot_1"
  "the install registers again|upgrading|-i,${deb}|0|registered"
  "an upgrade that fails keeps the registration|upgrading|-i,${broken_deb}|failure|registered")
set(failures "")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" case "${case}")
  list(GET case 0 name)
  list(GET case 1 root)
  list(GET case 2 arguments)
  list(GET case 3 expected_status)
  list(GET case 4 expected)
  string(REPLACE "," ";" arguments "${arguments}")
  dpkg("${${root}}" ${arguments})
  if((expected_status STREQUAL "failure" AND status EQUAL 0) OR
     (NOT expected_status STREQUAL "failure" AND NOT status STREQUAL expected_status))
    string(APPEND failures "${name}: dpkg exited with ${status}, expected "
                           "${expected_status}\n${output}\n")
  endif()
  file(READ "${${root}}/opt/vxipnp/WINNT/KORVELD/durivor.ini" now)
  if(NOT now STREQUAL "${${expected}}")
    string(APPEND failures "${name}: durivor.ini holds\n${now}\nexpected (${expected})\n"
                           "${${expected}}\n${output}\n")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
