# cmake -DPROGRAM=<instreg> -DREADELF=<readelf> [-DFORTIFIED=ON] -P CheckHardening.cmake
# cmake -DPROGRAM=<instreg.exe> -DOBJDUMP=<objdump> -P CheckHardening.cmake
#
# Checks the hardening the build gives the program, in the program itself.
# Linux: position-independent, its relocations bound at the start and then
# read-only (full RELRO), the stack protector's check linked, and with
# FORTIFIED the C library's checked functions. Windows: marked for ASLR,
# with a high-entropy address space, and for DEP, with the stack
# protector's check linked.
set(failures "")
function(run out)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE output
                  ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${ARGN}: ${errors}")
  endif()
  set(${out} "${output}" PARENT_SCOPE)
endfunction()
function(expect text pattern what)
  if(NOT text MATCHES "${pattern}")
    set(failures "${failures}\n  ${what}" PARENT_SCOPE)
  endif()
endfunction()

if(READELF)
  run(header ${READELF} -hW ${PROGRAM})
  run(segments ${READELF} -lW ${PROGRAM})
  run(dynamic ${READELF} -dW ${PROGRAM})
  run(symbols ${READELF} --dyn-syms -W ${PROGRAM})
  expect("${header}" "Type: +DYN" "not position-independent (PIE)")
  expect("${segments}" "GNU_RELRO" "no read-only relocations (RELRO)")
  expect("${dynamic}" "\\(FLAGS\\)[^\n]*BIND_NOW|\\(FLAGS_1\\)[^\n]*NOW"
         "relocations not bound at the start (-z now)")
  expect("${symbols}" " __stack_chk_fail" "no stack protector")
  if(FORTIFIED)
    expect("${symbols}" " __[a-z0-9_]+_chk@" "none of the C library's checked functions")
  endif()
else()
  run(headers ${OBJDUMP} -p ${PROGRAM})
  run(symbols ${OBJDUMP} -t ${PROGRAM})
  expect("${headers}" "DYNAMIC_BASE" "not marked for ASLR")
  expect("${headers}" "HIGH_ENTROPY_VA" "no high-entropy address space")
  expect("${headers}" "NX_COMPAT" "not marked for DEP")
  expect("${symbols}" "__stack_chk_fail" "no stack protector")
endif()
if(failures)
  message(FATAL_ERROR "${PROGRAM}:${failures}")
endif()
