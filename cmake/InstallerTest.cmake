# cmake -DKIND=nsis|msi -DMAKER=<makensis or wixl> -DWINE=<launcher>
#       -DEXE=<instreg.exe> -DSOURCE_DIR=<source tree> -DSCRATCH=<dir>
#       -P InstallerTest.cmake
#
# Builds the example installer of KIND (examples/installers/) around
# instreg.exe and a description of the test's own, as an installer author
# would, and installs it silently in the tests' Wine prefix, as the
# framework's machine would: VXIPNPPATH is a system variable there, in
# the registry, and none of the caller's, since an MSI's deferred action
# sees only the machine's. The cases run in order, each on the
# configuration the one before left unless it starts from a fixture:
# three failed registrations failing the install, the file untouched,
# then the model registered, and kept through an uninstall and a second
# install.
cmake_minimum_required(VERSION 3.25)

set(crlf "\r\n")
# The framework's configuration before the install, and after the model is
# registered: the next slot, [INSTR3], and its number in NumOfInstr.
string(JOIN "${crlf}" framework
  "; Instruments known to this host."
  "[DEFINES]"
  "NumOfInstr=2"
  ""
  "[INSTR1]"
  "ModelCode=KV1010"
  "Driver=kv1010_64.dll"
  ""
  "[INSTR2]"
  "ModelCode=KV2200"
  "Driver=kv2200_64.dll"
  "")
string(JOIN "${crlf}" registered
  "; Instruments known to this host."
  "[DEFINES]"
  "NumOfInstr=3"
  ""
  "[INSTR1]"
  "ModelCode=KV1010"
  "Driver=kv1010_64.dll"
  ""
  "[INSTR2]"
  "ModelCode=KV2200"
  "Driver=kv2200_64.dll"
  ""
  "[INSTR3]"
  "ModelCode=KV4400"
  "Description=KV-4400 signal generator"
  "Driver=kv4400_64.dll"
  "")
# A configuration whose first slot holds no model: instreg refuses it.
string(JOIN "${crlf}" without_slot_1
  "[DEFINES]"
  "NumOfInstr=0"
  ""
  "[INSTR2]"
  "ModelCode=KV2200"
  "")
string(JOIN "${crlf}" description
  "[INSTR]"
  "ModelCode=KV4400"
  "Description=KV-4400 signal generator"
  "Driver=kv4400_64.dll"
  "")

# A description whose model code is empty: instreg fails with status 1,
# which no installer's own failure gives.
string(JOIN "${crlf}" without_model_code
  "[INSTR]"
  "ModelCode="
  "Driver=kv4400_64.dll"
  "")

# Each case: NAME PACKAGE FIXTURE VXIPNPPATH ACTION EXPECTED_STATUS EXPECTED.
#   PACKAGE: the description the package ships;
#   FIXTURE: the configuration written before the case, or "-" to keep
#     the one the case before left;
#   VXIPNPPATH: "set" (the system variable) or "unset" (none at all);
#   ACTION: install, or uninstall;
#   EXPECTED_STATUS: the installer's exit status, or "failure" for one
#     other than 0;
#   EXPECTED: the configuration's bytes afterwards.
# NSIS exits with instreg's own status (an aborted install alone exits
# with 2). msiexec exits with 1603 on Windows when an action fails; Wine's
# with 1627, which a Linux status shows as its low byte: only "not 0" is
# asked.
if(KIND STREQUAL "nsis")
  set(failed_1 1)
  set(failed_2 2)
else()
  set(failed_1 failure)
  set(failed_2 failure)
endif()
# The failures come first, while nothing is installed: an MSI installed
# already would be repaired rather than installed.
set(cases
  "VXIPNPPATH unset fails the install|description|framework|unset|install|${failed_2}|framework"
  "a configuration without slot 1 fails the install|description|without_slot_1|set|install|${failed_2}|without_slot_1"
  "a description without a model code fails the install|without_model_code|framework|set|install|${failed_1}|framework"
  "registers the model|description|framework|set|install|0|registered"
  "an uninstall leaves the slot|description|-|set|uninstall|0|registered"
  "a second install keeps the slot|description|-|set|install|0|registered")

function(to_windows path out)
  string(REPLACE "/" "\\" path "${path}")
  set(${out} "Z:${path}" PARENT_SCOPE)
endfunction()

# The output goes through a file: a Wine service that a run starts would
# hold a pipe open long after the run.
function(wine)
  set(log "${SCRATCH}-wine.log")
  execute_process(COMMAND "${CMAKE_COMMAND}" -E env --unset=VXIPNPPATH "${WINE}" ${ARGN}
                  RESULT_VARIABLE status OUTPUT_FILE "${log}" ERROR_FILE "${log}")
  file(READ "${log}" output)
  set(status "${status}" PARENT_SCOPE)
  set(output "${output}" PARENT_SCOPE)
endfunction()

set(environment_key
    "HKLM\\System\\CurrentControlSet\\Control\\Session Manager\\Environment")
function(set_system_vxipnppath value)
  if(value STREQUAL "")
    wine(reg delete "${environment_key}" /v VXIPNPPATH /f)
  else()
    # Not through wine(): in its list of arguments the value's last
    # backslash would escape the separator after it.
    execute_process(COMMAND "${WINE}" reg add "${environment_key}" /v VXIPNPPATH
                            /t REG_SZ /d "${value}" /f
                    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "reg add VXIPNPPATH: status ${status}: ${output}")
    endif()
  endif()
endfunction()

# A package for each description, built in a directory of its own from
# the example source and the two files it ships, with makensis' warnings
# as errors. An MSI left installed by an earlier run is removed first, by
# its own package.
set(packages description without_model_code)
if(KIND STREQUAL "nsis")
  set(source instreg.nsi)
  set(package kv3320-driver.exe)
  set(build_command "${MAKER}" -V2 -WX ${source})
  set(install_dir "C:\\instreg-tests\\nsis")
else()
  set(source instreg.wxs)
  set(package kv3320-driver.msi)
  set(build_command "${MAKER}" -a x64 -o ${package} ${source})
  foreach(name IN LISTS packages)
    if(EXISTS "${SCRATCH}/${name}/${package}")
      to_windows("${SCRATCH}/${name}/${package}" msi)
      wine(msiexec /x "${msi}" /qn)
    endif()
  endforeach()
endif()
file(REMOVE_RECURSE "${SCRATCH}")
foreach(name IN LISTS packages)
  set(package_dir "${SCRATCH}/${name}")
  file(MAKE_DIRECTORY "${package_dir}")
  file(COPY "${SOURCE_DIR}/examples/installers/${source}" "${EXE}"
       DESTINATION "${package_dir}")
  file(WRITE "${package_dir}/instr.ini" "${${name}}")
  execute_process(COMMAND ${build_command} WORKING_DIRECTORY "${package_dir}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${MAKER} ${source}: status ${status}\n${output}")
  endif()
endforeach()

# set_commands(PACKAGE): install_command and uninstall_command for the
# package that ships that description.
macro(set_commands name)
  if(KIND STREQUAL "nsis")
    set(install_command "${SCRATCH}/${name}/${package}" /S "/D=${install_dir}")
    set(uninstall_command "${install_dir}\\uninstall.exe" /S "_?=${install_dir}")
  else()
    to_windows("${SCRATCH}/${name}/${package}" msi)
    set(install_command msiexec /i "${msi}" /qn)
    set(uninstall_command msiexec /x "${msi}" /qn)
  endif()
endmacro()

set_system_vxipnppath("")
set(root "${SCRATCH}/vxipnp")
set(configuration "${root}/WINNT/KORVELD/durivor.ini")
to_windows("${root}/" vxipnppath)
set(failures "")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" case "${case}")
  list(GET case 0 name)
  list(GET case 1 shipped)
  list(GET case 2 fixture)
  list(GET case 3 variable)
  list(GET case 4 action)
  list(GET case 5 expected_status)
  list(GET case 6 expected)
  set_commands(${shipped})
  if(NOT fixture STREQUAL "-")
    file(WRITE "${configuration}" "${${fixture}}")
  endif()
  if(variable STREQUAL "set")
    set_system_vxipnppath("${vxipnppath}")
  else()
    set_system_vxipnppath("")
  endif()
  wine(${${action}_command})
  set(installer_output "${output}")
  set_system_vxipnppath("")
  if(expected_status STREQUAL "failure")
    set(status_wrong FALSE)
    if(status EQUAL 0)
      set(status_wrong TRUE)
    endif()
  else()
    set(status_wrong TRUE)
    if(status STREQUAL expected_status)
      set(status_wrong FALSE)
    endif()
  endif()
  if(status_wrong)
    string(APPEND failures "${name}: ${action} exited with ${status}, "
                           "expected ${expected_status}\n${installer_output}\n")
  endif()
  # Compared byte for byte: file(READ) would drop the CRs.
  file(WRITE "${SCRATCH}/expected.ini" "${${expected}}")
  execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files
                          "${configuration}" "${SCRATCH}/expected.ini"
                  RESULT_VARIABLE different)
  if(different)
    file(READ "${configuration}" content HEX)
    file(READ "${SCRATCH}/expected.ini" wanted HEX)
    string(APPEND failures "${name}: durivor.ini holds (in hex)\n${content}\n"
                           "expected (${expected})\n${wanted}\n")
  endif()
endforeach()
set_commands(description)
wine(${uninstall_command})

if(failures)
  message(FATAL_ERROR "${KIND}:\n${failures}")
endif()
