# The writer knows nothing of the value tree: no file of it in DIR (moxw*)
# names a tree type, a reader call or slot width (moxr_, MOXR_), or a member
# of the tree's records. A re-writer hands the writer its elements through
# the element source in moxw_run.h instead. Each finding is printed as
# file:line: text, and the check fails when there is one.
file(GLOB sources ${DIR}/moxw*)
list(LENGTH sources count)
if(count LESS 1)
  message(FATAL_ERROR "${DIR}: no moxw* files to check")
endif()
set(tree_names "moxr_|MOXR_|int_value|float_value|bool_value|was_sized|sorted_keys|(\\.|->)(array|object|text|keys|values|dims|num_dims)([^_a-zA-Z0-9(]|$)")
set(findings 0)
foreach(source IN LISTS sources)
  # One list entry per line: semicolons and brackets would split or join
  # entries, so they are read as commas and parentheses.
  file(READ ${source} text)
  string(REPLACE ";" "," text "${text}")
  string(REPLACE "[" "(" text "${text}")
  string(REPLACE "]" ")" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(number 0)
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    if(line MATCHES "${tree_names}")
      get_filename_component(name ${source} NAME)
      message("${name}:${number}: ${line}")
      math(EXPR findings "${findings} + 1")
    endif()
  endforeach()
endforeach()
if(findings GREATER 0)
  message(FATAL_ERROR "the writer names the value tree ${findings} times")
endif()
message("checked ${count} writer files")
