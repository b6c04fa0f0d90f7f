# cmake -DFRESH=dir -DKEPT=dir -DNAMES="a|b" -P CompareGenerated.cmake
# Fails, naming each file, when the kept nanopb sources differ from a fresh
# generation: src/generated_nanopb must be refreshed with the schema.
string(REPLACE "|" ";" NAMES "${NAMES}")
set(_stale "")
foreach(_name IN LISTS NAMES)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${FRESH}/${_name}" "${KEPT}/${_name}"
                  RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    list(APPEND _stale "${_name}")
  endif()
endforeach()
if(_stale)
  message(FATAL_ERROR "src/generated_nanopb differs from a fresh generation in: ${_stale}. "
                      "Copy ${FRESH}/ over src/generated_nanopb/ and commit it.")
endif()
