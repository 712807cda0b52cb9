# cmake -DEXE=<instreg.exe> [-DWINDRES=<windres>] -P CheckManifest.cmake
#
# Checks the application manifest that Windows reads when the program
# starts: it asks for no elevation, names the systems it was built for,
# Windows 7 to Windows 11 (which shares Windows 10's entry), and takes
# long paths where the system allows them. With WINDRES, also that it is
# the resource the system reads: number 1 of type RT_MANIFEST.
file(STRINGS "${EXE}" lines)
set(manifest "")
set(inside FALSE)
foreach(line IN LISTS lines)
  if(line MATCHES "<assembly ")
    set(inside TRUE)
  endif()
  if(inside)
    string(APPEND manifest "${line}\n")
  endif()
  if(line MATCHES "</assembly>")
    break()
  endif()
endforeach()
if(manifest STREQUAL "")
  message(FATAL_ERROR "${EXE}: no application manifest")
endif()

set(failures "")
foreach(entry
    "asInvoker|<requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>"
    "Windows 7|<supportedOS Id=\"{35138b9a-5d96-4fbd-8e2d-a2440225f93a}\"/>"
    "Windows 8|<supportedOS Id=\"{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}\"/>"
    "Windows 8.1|<supportedOS Id=\"{1f676c76-80e1-4239-95bb-83d0f6d0da78}\"/>"
    "Windows 10 and 11|<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>"
    "longPathAware|<longPathAware xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">true</longPathAware>")
  string(FIND "${entry}" "|" bar)
  string(SUBSTRING "${entry}" 0 ${bar} name)
  math(EXPR start "${bar} + 1")
  string(SUBSTRING "${entry}" ${start} -1 element)
  string(FIND "${manifest}" "${element}" at)
  if(at EQUAL -1)
    string(APPEND failures "\n  no ${name}: ${element}")
  endif()
endforeach()
# The elements above count only in their own namespaces.
foreach(namespace "urn:schemas-microsoft-com:asm.v1"
                  "<trustInfo xmlns=\"urn:schemas-microsoft-com:asm.v3\">"
                  "<compatibility xmlns=\"urn:schemas-microsoft-com:compatibility.v1\">")
  string(FIND "${manifest}" "${namespace}" at)
  if(at EQUAL -1)
    string(APPEND failures "\n  no ${namespace}")
  endif()
endforeach()

if(WINDRES)
  execute_process(COMMAND "${WINDRES}" -i "${EXE}" -O rc
                  RESULT_VARIABLE status OUTPUT_VARIABLE resources)
  if(NOT status EQUAL 0)
    string(APPEND failures "\n  ${WINDRES} cannot read the resources")
  elseif(NOT resources MATCHES "\n1 24 [^\n]*\nBEGIN\n  \"<\\?xml[^\n]*\n(  \"[^\n]*\n)*  \"<assembly ")
    string(APPEND failures "\n  it is not resource 1 of type 24 (RT_MANIFEST)")
  endif()
endif()

if(failures)
  message(FATAL_ERROR "${EXE}: application manifest:${failures}\n${manifest}")
endif()
message(STATUS "${EXE}: application manifest, asInvoker, Windows 7 to 11, long paths")
