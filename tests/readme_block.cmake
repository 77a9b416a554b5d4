# Cuts an example out of README: the first ```LANGUAGE block after the
# heading SECTION (e.g. "### C++" and cpp) goes into OUTPUT, so that a test
# compiles and runs exactly what the README shows.
file(READ ${README} rest)

# Drops everything up to and including the first `marker` from `rest`; a
# README without it is an error that says what is missing.
function(skip_past marker missing)
  string(FIND "${rest}" "${marker}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${README}: ${missing}")
  endif()
  string(LENGTH "${marker}" length)
  math(EXPR at "${at} + ${length}")
  string(SUBSTRING "${rest}" ${at} -1 rest)
  set(rest "${rest}" PARENT_SCOPE)
endfunction()

skip_past("\n${SECTION}\n" "no \"${SECTION}\" section")
skip_past("\n```${LANGUAGE}\n" "no ```${LANGUAGE} block in the \"${SECTION}\" section")
string(FIND "${rest}" "\n```" closing)
if(closing EQUAL -1)
  message(FATAL_ERROR "${README}: the ```${LANGUAGE} block is not closed")
endif()
math(EXPR closing "${closing} + 1")
string(SUBSTRING "${rest}" 0 ${closing} block)
file(WRITE ${OUTPUT} "${block}")
