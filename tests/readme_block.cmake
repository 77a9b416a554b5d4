# Cuts the C++ example out of README.md (the first ```cpp block after the
# "### C++" heading) into OUTPUT, so that a test compiles and runs exactly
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

skip_past("\n### C++\n" "no \"### C++\" section")
skip_past("\n```cpp\n" "no ```cpp block in the \"### C++\" section")
string(FIND "${rest}" "\n```" closing)
if(closing EQUAL -1)
  message(FATAL_ERROR "${README}: the ```cpp block is not closed")
endif()
math(EXPR closing "${closing} + 1")
string(SUBSTRING "${rest}" 0 ${closing} block)
file(WRITE ${OUTPUT} "${block}")
