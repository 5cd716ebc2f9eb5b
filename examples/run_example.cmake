# Copies the shipped example into DEST and runs TAVLIK there on each of its control files: the
# clean alignment (tavlik.ctl) and the one with gaps and ambiguity characters (gappy.ctl).
file(MAKE_DIRECTORY ${DEST})
file(COPY ${SRC}/ DESTINATION ${DEST} PATTERN "*.cmake" EXCLUDE PATTERN "*.py" EXCLUDE)
foreach(ctl IN ITEMS tavlik.ctl gappy.ctl)
  message(STATUS "tavlik ${ctl}")
  execute_process(COMMAND ${TAVLIK} ${ctl} WORKING_DIRECTORY ${DEST} RESULT_VARIABLE rc
                  OUTPUT_FILE ${DEST}/${ctl}.console)
  if(NOT rc EQUAL 0)
    file(READ ${DEST}/${ctl}.console shown)
    message(FATAL_ERROR "${shown}\ntavlik ${ctl} failed with status ${rc}")
  endif()
endforeach()
message(STATUS "Reports: ${DEST}/example.out and ${DEST}/gappy.out (console output in *.console)")
