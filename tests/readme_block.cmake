# Cuts a C++ example out of README.md (the first ```cpp block after the
# "### C++" heading, or after HEADING) into OUTPUT, so that a test compiles and runs exactly
# what the README shows.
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

# HEADING chooses another section than "### C++".
if(NOT DEFINED HEADING)
  set(HEADING "### C++")
endif()
skip_past("\n${HEADING}\n" "no \"${HEADING}\" section")
skip_past("\n```cpp\n" "no ```cpp block in the \"${HEADING}\" section")
string(FIND "${rest}" "\n```" closing)
if(closing EQUAL -1)
  message(FATAL_ERROR "${README}: the ```cpp block is not closed")
endif()
math(EXPR closing "${closing} + 1")
string(SUBSTRING "${rest}" 0 ${closing} block)
file(WRITE ${OUTPUT} "${block}")
