# Writes the completion script of one shell: cmake -DPROGRAM=<kestrom-lr> -DSHELL_NAME=<bash|zsh|fish>
#   -DOUTPUT=<file> -P generate_completion.cmake
execute_process(COMMAND ${PROGRAM} completion ${SHELL_NAME}
                OUTPUT_FILE ${OUTPUT}.tmp
                RESULT_VARIABLE status
                ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  file(REMOVE ${OUTPUT}.tmp)
  message(FATAL_ERROR "${PROGRAM} completion ${SHELL_NAME} failed (${status}): ${errors}")
endif()
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
