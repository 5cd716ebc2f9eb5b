# Copies the shipped example into DEST and runs TAVLIK there on each of its control files: the
# one with gaps and ambiguity characters (gappy.ctl), then the clean alignment whose three trees
# are compared (tavlik.ctl), so that the shared side files (lnf, pvalues.out) are the comparison's.
file(MAKE_DIRECTORY ${DEST})
file(COPY ${SRC}/ DESTINATION ${DEST} PATTERN "*.cmake" EXCLUDE PATTERN "*.py" EXCLUDE)
foreach(ctl IN ITEMS gappy.ctl tavlik.ctl)
  message(STATUS "tavlik ${ctl}")
  execute_process(COMMAND ${TAVLIK} ${ctl} WORKING_DIRECTORY ${DEST} RESULT_VARIABLE rc
                  OUTPUT_FILE ${DEST}/${ctl}.console)
  if(NOT rc EQUAL 0)
    file(READ ${DEST}/${ctl}.console shown)
    message(FATAL_ERROR "${shown}\ntavlik ${ctl} failed with status ${rc}")
  endif()
endforeach()
message(STATUS "Reports: ${DEST}/example.out and ${DEST}/gappy.out (console output in *.console)")
