# km_delay_import(<dll>...): for each system DLL, a target km_delay_<dll>
# that links the DLL delay-loaded: the process maps it at the first call of
# one of its functions instead of at start. For DLLs that the service needs
# only now and then (the HTTPS client, the acting user's account), whose
# loading under Wine costs start time and a megabyte of private memory.
#
# MinGW-w64 ships no .def files: the DLL's functions are read from its import
# library (its "T" symbols, name@bytes) and dlltool writes the delay-load
# library from them; libdelayimp provides __delayLoadHelper2.
function(km_delay_import)
  foreach(dll ${ARGN})
    if(TARGET km_delay_${dll})
      continue()
    endif()
    find_library(KM_IMPLIB_${dll} NAMES ${dll} REQUIRED)
    set(def ${CMAKE_BINARY_DIR}/delay_imports/${dll}.def)
    set(lib ${CMAKE_BINARY_DIR}/delay_imports/lib${dll}_delay.a)
    if(NOT EXISTS ${lib} OR ${KM_IMPLIB_${dll}} IS_NEWER_THAN ${lib})
      execute_process(COMMAND ${CMAKE_NM} ${KM_IMPLIB_${dll}} OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
      if(NOT rc EQUAL 0)
        message(FATAL_ERROR "km_delay_import: cannot list ${KM_IMPLIB_${dll}}")
      endif()
      string(REGEX MATCHALL "[0-9a-f]+ T _[A-Za-z0-9_]+@[0-9]+" functions "${symbols}")
      list(TRANSFORM functions REPLACE "^[0-9a-f]+ T _" "")
      list(REMOVE_DUPLICATES functions)
      if(NOT functions)
        message(FATAL_ERROR "km_delay_import: no functions in ${KM_IMPLIB_${dll}}")
      endif()
      list(JOIN functions "\n" exports)
      file(WRITE ${def} "LIBRARY \"${dll}.dll\"\nEXPORTS\n${exports}\n")
      find_program(KM_DLLTOOL NAMES ${TOOLCHAIN_PREFIX}-dlltool dlltool REQUIRED)
      execute_process(COMMAND ${KM_DLLTOOL} -d ${def} -y ${lib} -k -D ${dll}.dll RESULT_VARIABLE rc)
      if(NOT rc EQUAL 0)
        message(FATAL_ERROR "km_delay_import: dlltool failed for ${dll}")
      endif()
    endif()
    add_library(km_delay_${dll} INTERFACE)
    target_link_libraries(km_delay_${dll} INTERFACE ${lib} delayimp)
  endforeach()
endfunction()
