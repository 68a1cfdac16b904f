# Runs mirl-sync-tool over INPUT and compares its output with EXPECTED.
# Called by CTest: cmake -DTOOL=... -DINPUT=... -DEXPECTED=... -DACTUAL=... -P run_golden.cmake
foreach(var TOOL INPUT EXPECTED ACTUAL)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "run_golden.cmake needs -D${var}=...")
    endif()
endforeach()

execute_process(
    COMMAND ${TOOL}
    INPUT_FILE ${INPUT}
    OUTPUT_FILE ${ACTUAL}
    ERROR_VARIABLE stderr
    RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "mirl-sync-tool exited with ${rc}\n${stderr}")
endif()

execute_process(
    COMMAND ${CMAKE_COMMAND} -E compare_files ${EXPECTED} ${ACTUAL}
    RESULT_VARIABLE differs)
if(differs)
    find_program(DIFF diff)
    if(DIFF)
        execute_process(COMMAND ${DIFF} -u ${EXPECTED} ${ACTUAL})
    endif()
    message(FATAL_ERROR "output differs from ${EXPECTED}; the tool wrote ${ACTUAL}")
endif()
