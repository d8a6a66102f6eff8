# Turns the help of one of a program's commands into a help2man include
# file: a section of its own, the text kept as it is laid out.
#
#   cmake -DPROGRAM=wrapper -DARGS="sim;--help" -DSECTION=NAME -DOUTPUT=file -P man_include.cmake
execute_process(COMMAND ${PROGRAM} ${ARGS} OUTPUT_VARIABLE text RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} ${ARGS} exited with ${status}")
endif()
# roff: a backslash is written \e, and a line may not start with . or '.
string(REPLACE "\\" "\\e" text "${text}")
string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
file(WRITE ${OUTPUT} "[${SECTION}]\n.nf\n${text}.fi\n")
