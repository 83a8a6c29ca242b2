# Writes the header that names the source revision and platform a build is
# made from (the log's header, the status bar and the about box show them). It runs at every
# build, not once when the build is configured: a program rebuilt after a
# commit or a checkout names the revision it was built from, not the one of
# the day its build folder was made. The header is written only when its text
# changes, so a build at the same revision recompiles nothing.
#   cmake -DSOURCE_DIR=<checkout> -DOUTPUT=<header> -DPLATFORM=<name> [-DGIT=<git>] -P revision.cmake
set(revision "unknown")
if(GIT)
  execute_process(COMMAND ${GIT} rev-parse --short HEAD
    WORKING_DIRECTORY ${SOURCE_DIR}
    OUTPUT_VARIABLE rev OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
  if(rc EQUAL 0 AND rev)
    set(revision ${rev})
  endif()
endif()
set(text "// Written by foundation/revision.cmake at build time.\n#pragma once\n#define VANTREL_REVISION \"${revision}\"\n#define VANTREL_PLATFORM \"${PLATFORM}\"\n")
set(old "")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUTPUT} "${text}")
endif()
