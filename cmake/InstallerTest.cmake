# cmake -DKIND=nsis|msi -DMAKER=<makensis or wixl> -DWINE=<launcher>
#       -DEXE=<instreg.exe> -DSOURCE_DIR=<source tree> -DSCRATCH=<dir>
#       -P InstallerTest.cmake
#
# Builds the example installer of KIND (examples/installers/) as it is
# shipped, around instreg.exe and a description of the test's own, in a
# folder with spaces, as an installer author would, and installs it
# silently in the tests' Wine prefix (WINEPREFIX) into a folder with
# spaces, as the framework's machine would: VXIPNPPATH is a system
# variable there, in the registry, and none of the caller's, since an
# MSI's deferred action sees only the machine's. A few packages are the
# example changed as a test must change it: a description without a model
# code, an instreg.exe that cannot start, a later action that fails, a
# newer version. The cases run in order, each on the configuration the
# one before left unless it starts from a fixture: failed installs that
# leave the file and nothing installed, then the whole life: install,
# uninstall, and for an MSI a rollback, a repair and a major upgrade.
cmake_minimum_required(VERSION 3.25)

set(crlf "\r\n")
# The framework's configuration before the install, and after the model is
# registered: the next slot, [INSTR3], kept apart by a blank line as the
# others are, and its number in NumOfInstr.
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
# The same slot as the newer version writes it; as another product wrote
# it, with a driver of its own.
string(REPLACE "kv4400_64.dll" "kv4400_64_v11.dll" upgraded "${registered}")
string(REPLACE "kv4400_64.dll" "kv4400_other.dll" another_product "${registered}")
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
string(REPLACE "kv4400_64.dll" "kv4400_64_v11.dll" newer_description
       "${description}")
# A description whose model code is empty: instreg fails with status 1.
string(JOIN "${crlf}" without_model_code
  "[INSTR]"
  "ModelCode="
  "Driver=kv4400_64.dll"
  "")

# The packages: NAME DESCRIPTION CHANGE, where CHANGE is what the test does
# to the example before it builds it.
set(example_packages
  "shipped|description|none"
  "no_model_code|without_model_code|none")
if(KIND STREQUAL "nsis")
  list(APPEND example_packages "cannot_start|description|broken_instreg")
else()
  list(APPEND example_packages
    "later_action_fails|description|failing_action"
    "newer|newer_description|newer_version")
endif()

# Each case: NAME PACKAGE FIXTURE VXIPNPPATH ACTION EXPECTED_STATUS EXPECTED
# INSTALLED [PRODUCTS].
#   PACKAGE: one of the packages above;
#   FIXTURE: the configuration written before the case, or "-" to keep
#     the one the case before left;
#   VXIPNPPATH: "set" (the system variable, REG_SZ), "expand" (the same,
#     REG_EXPAND_SZ) or "unset" (none at all);
#   ACTION: install, uninstall or repair, or repair_beside_stale_record:
#     a repair where an earlier installation's record of its registration
#     was left beside instreg.exe (its commit action failed or never ran);
#   EXPECTED_STATUS: the installer's exit status, or "failure" for one
#     other than 0;
#   EXPECTED: the configuration's bytes afterwards;
#   INSTALLED: "yes" or "no", whether the product's files (and the NSIS
#     installer's Add/Remove Programs entry) are there afterwards;
#   PRODUCTS (MSI): the packages whose product is installed afterwards,
#     "none" for none.
# NSIS exits with 10 and instreg's status when the registration fails, 10
# when instreg.exe cannot start. msiexec exits with 1603 on Windows when an
# action fails; Wine's with 1627, which a Linux status shows as its low
# byte: only "not 0" is asked.
if(KIND STREQUAL "nsis")
  set(failed_1 11)
  set(failed_2 12)
  set(failed_to_start 10)
else()
  set(failed_1 failure)
  set(failed_2 failure)
endif()
# The failures come first, while nothing is installed: an MSI installed
# already would be repaired rather than installed.
set(cases
  "VXIPNPPATH unset fails the install|shipped|framework|unset|install|${failed_2}|framework|no|none"
  "a configuration without slot 1 fails the install|shipped|without_slot_1|set|install|${failed_2}|without_slot_1|no|none"
  "a description without a model code fails the install|no_model_code|framework|set|install|${failed_1}|framework|no|none")
if(KIND STREQUAL "nsis")
  list(APPEND cases
    "an instreg.exe that cannot start fails the install|cannot_start|framework|set|install|${failed_to_start}|framework|no"
    "the install registers|shipped|framework|expand|install|0|registered|yes"
    "the uninstall gives back the file byte for byte|shipped|-|set|uninstall|0|framework|no"
    "a second install registers again|shipped|-|set|install|0|registered|yes"
    "an uninstall goes on past another product's registration|shipped|another_product|set|uninstall|0|another_product|no")
else()
  list(APPEND cases
    "a later action that fails rolls the registration back|later_action_fails|framework|set|install|failure|framework|no|none"
    "the install registers|shipped|framework|expand|install|0|registered|yes|shipped"
    "a repair registers the same slot again|shipped|-|set|repair|0|registered|yes|shipped"
    "a repair beside a stale record keeps the registration|shipped|-|set|repair_beside_stale_record|0|registered|yes|shipped"
    "a major upgrade keeps one registration, the newer one|newer|-|set|install|0|upgraded|yes|newer"
    "the uninstall gives back the file byte for byte|newer|-|set|uninstall|0|framework|no|none"
    "a second install registers again|shipped|-|set|install|0|registered|yes|shipped"
    "an uninstall goes on past another product's registration|shipped|another_product|set|uninstall|0|another_product|no|none")
endif()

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
function(set_system_vxipnppath value type)
  if(value STREQUAL "")
    wine(reg delete "${environment_key}" /v VXIPNPPATH /f)
  else()
    # Not through wine(): in its list of arguments the value's last
    # backslash would escape the separator after it.
    execute_process(COMMAND "${WINE}" reg add "${environment_key}" /v VXIPNPPATH
                            /t ${type} /d "${value}" /f
                    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "reg add VXIPNPPATH: status ${status}: ${output}")
    endif()
  endif()
endfunction()

# What the example's build says to do after wixl, which writes rollback and
# commit actions as immediate ones: their types set in the CustomAction
# table, through Wine's msidb.
function(give_actions_their_types package_dir)
  set(tables "${package_dir}/tables")
  file(MAKE_DIRECTORY "${tables}")
  to_windows("${package_dir}/${package}" msi)
  to_windows("${tables}" folder)
  wine(msidb -d "${msi}" -f "${folder}" -e CustomAction)
  file(READ "${tables}/CustomAction.idt" table)
  foreach(action UndoRegistration:3442 ForgetUndo:3698)
    string(REPLACE ":" ";" action "${action}")
    list(GET action 0 name)
    list(GET action 1 type)
    string(REGEX REPLACE "\n${name}\t[0-9]+\t" "\n${name}\t${type}\t" changed "${table}")
    if(changed STREQUAL table)
      message(FATAL_ERROR "${package}: no action ${name} to give type ${type}")
    endif()
    set(table "${changed}")
  endforeach()
  file(WRITE "${tables}/CustomAction.idt" "${table}")
  wine(msidb -d "${msi}" -f "${folder}" -i CustomAction.idt)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "msidb -i CustomAction: status ${status}: ${output}")
  endif()
endfunction()

# The package's ProductCode, made by wixl anew for each build, into
# product_<name>.
function(product_code package_dir name)
  set(tables "${package_dir}/tables")
  to_windows("${package_dir}/${package}" msi)
  to_windows("${tables}" folder)
  wine(msidb -d "${msi}" -f "${folder}" -e Property)
  file(READ "${tables}/Property.idt" table)
  if(NOT table MATCHES "\nProductCode\t({[-0-9A-F]+})")
    message(FATAL_ERROR "${package}: no ProductCode in its Property table")
  endif()
  set(product_${name} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()

# The packages whose product the system has installed.
function(installed_products out)
  set(products "")
  foreach(entry IN LISTS example_packages)
    string(REPLACE "|" ";" entry "${entry}")
    list(GET entry 0 name)
    wine(reg query "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\${product_${name}}")
    if(status EQUAL 0)
      list(APPEND products ${name})
    endif()
  endforeach()
  if(NOT products)
    set(products none)
  endif()
  set(${out} "${products}" PARENT_SCOPE)
endfunction()

# The example as the test changes it: CHANGE applied to the source text.
function(changed_example text change out)
  if(change STREQUAL "failing_action")
    # A deferred action after the registration that fails, as a later
    # step of a real installation may.
    string(REPLACE "    <InstallExecuteSequence>\n"
      "    <CustomAction Id=\"LaterActionFails\" Property=\"COMMANDPROCESSOR\" ExeCommand=\"/c exit 1\" Execute=\"deferred\" Impersonate=\"no\" Return=\"check\" />\n    <InstallExecuteSequence>\n      <Custom Action=\"LaterActionFails\" Sequence=\"4010\">NOT REMOVE</Custom>\n"
      text "${text}")
  elseif(change STREQUAL "newer_version")
    string(REPLACE "Version=\"1.0.0\"" "Version=\"1.1.0\"" text "${text}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# A package for each case of the example, built in a folder of its own,
# with spaces in its path, from the example source and the two files it
# ships, with makensis' warnings as errors. An MSI left installed by an
# earlier run is removed first, by its own package.
set(packages_dir "${SCRATCH}/kv3320 packages")
if(KIND STREQUAL "nsis")
  set(source instreg.nsi)
  set(package kv3320-driver.exe)
  set(build_command "${MAKER}" -V2 -WX ${source})
  set(installed_dir "$ENV{WINEPREFIX}/drive_c/Program Files/instreg tests/KV3320 NSIS")
else()
  set(source instreg.wxs)
  set(package kv3320-driver.msi)
  set(build_command "${MAKER}" -a x64 -o ${package} ${source})
  set(installed_dir "$ENV{WINEPREFIX}/drive_c/Program Files/Korveld/KV3320")
  foreach(entry IN LISTS example_packages)
    string(REPLACE "|" ";" entry "${entry}")
    list(GET entry 0 name)
    if(EXISTS "${packages_dir}/${name}/${package}")
      to_windows("${packages_dir}/${name}/${package}" msi)
      wine(msiexec /x "${msi}" /qn)
    endif()
  endforeach()
endif()
file(REMOVE_RECURSE "${SCRATCH}")
file(READ "${SOURCE_DIR}/examples/installers/${source}" example)
foreach(entry IN LISTS example_packages)
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 name)
  list(GET entry 1 shipped)
  list(GET entry 2 change)
  set(package_dir "${packages_dir}/${name}")
  file(MAKE_DIRECTORY "${package_dir}")
  changed_example("${example}" ${change} text)
  file(WRITE "${package_dir}/${source}" "${text}")
  if(change STREQUAL "broken_instreg")
    file(WRITE "${package_dir}/instreg.exe" "not a program\r\n")
  else()
    file(COPY "${EXE}" DESTINATION "${package_dir}")
  endif()
  file(WRITE "${package_dir}/instr.ini" "${${shipped}}")
  execute_process(COMMAND ${build_command} WORKING_DIRECTORY "${package_dir}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${MAKER} ${source}: status ${status}\n${output}")
  endif()
  if(KIND STREQUAL "msi")
    give_actions_their_types("${package_dir}")
    product_code("${package_dir}" ${name})
  endif()
endforeach()

# set_commands(PACKAGE): install_command, uninstall_command and
# repair_command for the package.
# The NSIS installer goes to a folder with spaces (/D=, unquoted, last)
# and its uninstaller runs in place (_?=, alike), so that its exit status
# is the run's: command lines of cmd's own say so, which quote no argument.
macro(set_commands name)
  if(KIND STREQUAL "nsis")
    set(folder "C:\\Program Files\\instreg tests\\KV3320 NSIS")
    to_windows("${packages_dir}/${name}/${package}" installer)
    file(WRITE "${SCRATCH}/install.cmd"
         "@\"${installer}\" /S /D=${folder}\r\n@exit /b %ERRORLEVEL%\r\n")
    file(WRITE "${SCRATCH}/uninstall.cmd"
         "@\"${folder}\\uninstall.exe\" /S _?=${folder}\r\n@exit /b %ERRORLEVEL%\r\n")
    to_windows("${SCRATCH}/install.cmd" batch)
    set(install_command cmd /c "${batch}")
    to_windows("${SCRATCH}/uninstall.cmd" batch)
    set(uninstall_command cmd /c "${batch}")
  else()
    to_windows("${packages_dir}/${name}/${package}" msi)
    set(install_command msiexec /i "${msi}" /qn)
    set(uninstall_command msiexec /x "${msi}" /qn)
    set(repair_command msiexec /i "${msi}" REINSTALL=ALL REINSTALLMODE=vomus /qn)
  endif()
endmacro()

# Whether the product is installed: its files, and the NSIS installer's
# Add/Remove Programs entry (an MSI's is the system's own).
function(installed out)
  set(there no)
  if(EXISTS "${installed_dir}/instreg.exe" OR EXISTS "${installed_dir}/instr.ini"
     OR EXISTS "${installed_dir}/instreg.undo"
     OR EXISTS "${installed_dir}/instreg-rollback.exe")
    set(there yes)
  endif()
  if(KIND STREQUAL "nsis")
    wine(reg query "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Korveld KV3320"
         /v DisplayName)
    if(status EQUAL 0)
      set(there yes)
    endif()
  endif()
  set(${out} ${there} PARENT_SCOPE)
endfunction()

set_system_vxipnppath("" "")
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
  list(GET case 7 expected_installed)
  list(LENGTH case fields)
  if(fields GREATER 8)
    list(GET case 8 expected_products)
  endif()
  set_commands(${shipped})
  if(NOT fixture STREQUAL "-")
    file(WRITE "${configuration}" "${${fixture}}")
  endif()
  if(variable STREQUAL "set")
    set_system_vxipnppath("${vxipnppath}" REG_SZ)
  elseif(variable STREQUAL "expand")
    set_system_vxipnppath("${vxipnppath}" REG_EXPAND_SZ)
  else()
    set_system_vxipnppath("" "")
  endif()
  if(action STREQUAL "repair_beside_stale_record")
    # The installed instreg.exe records the registration that stands, as
    # the installation's own registration did, by the folder's own name
    # (through Z: the system names a file of drive C otherwise).
    set(folder "C:\\Program Files\\Korveld\\KV3320")
    set(installed_exe "${folder}\\instreg.exe")
    set(stale "${folder}\\instreg.undo")
    set(installed_description "${folder}\\instr.ini")
    to_windows("${root}" root_folder)
    file(WRITE "${configuration}" "${framework}")
    wine("${installed_exe}" --root "${root_folder}" --undo-file "${stale}"
         "${installed_description}")
    if(NOT status EQUAL 0 OR NOT EXISTS "${installed_dir}/instreg.undo")
      message(FATAL_ERROR "${name}: no stale record made: ${status} ${output}")
    endif()
    set(action repair)
  endif()
  wine(${${action}_command})
  set(installer_output "${output}")
  set_system_vxipnppath("" "")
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
  installed(there)
  if(NOT there STREQUAL expected_installed)
    file(GLOB left "${installed_dir}/*")
    string(APPEND failures "${name}: installed: ${there}, expected "
                           "${expected_installed} (${left})\n")
  endif()
  if(KIND STREQUAL "msi")
    installed_products(products)
    if(NOT products STREQUAL expected_products)
      string(APPEND failures "${name}: the products of ${products} are "
                             "installed, expected ${expected_products}\n")
    endif()
  endif()
endforeach()
foreach(entry IN LISTS example_packages)
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 name)
  set_commands(${name})
  wine(${uninstall_command})
endforeach()

if(failures)
  message(FATAL_ERROR "${KIND}:\n${failures}")
endif()
