# cmake -DINSTREG=<tool> -DEXAMPLES=<dir> -DSCRATCH=<dir> -P RunExample.cmake
#
# Copies the example framework root to SCRATCH, registers the example
# description in it and prints the configuration file afterwards.
file(REMOVE_RECURSE "${SCRATCH}")
file(COPY "${EXAMPLES}/vxipnp" DESTINATION "${SCRATCH}")
set(configuration "${SCRATCH}/vxipnp/WINNT/KORVELD/durivor.ini")

execute_process(
  COMMAND "${CMAKE_COMMAND}" -E env "VXIPNPPATH=${SCRATCH}/vxipnp/"
          "${INSTREG}" "${EXAMPLES}/instr.ini"
  RESULT_VARIABLE status
  OUTPUT_VARIABLE output)
message("instreg ${EXAMPLES}/instr.ini  (VXIPNPPATH=${SCRATCH}/vxipnp/)")
message("exit status: ${status}")
if(output)
  message("output: ${output}")
endif()
file(READ "${configuration}" content)
string(REPLACE "\r" "" content "${content}")
message("--- ${configuration} ---\n${content}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "instreg failed")
endif()
