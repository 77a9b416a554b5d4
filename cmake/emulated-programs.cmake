# Included after project() in an emulated cross build. Tests start the
# programs by their path in the build tree, and the host kernel cannot exec
# a foreign binary without binfmt_misc (a host-wide setting that CI
# containers seldom have). So each program is built as <name>.<processor>
# and <name> becomes a host shell script that runs it under the emulator,
# with the name it was called by as its argv[0].
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  message(FATAL_ERROR "emulated programs need CMAKE_CROSSCOMPILING_EMULATOR")
endif()

set(mox_emulated_programs encodecheck recompact lister tokenlister sizeprobe tojson)

function(mox_wrap_emulated_programs)
  list(JOIN CMAKE_CROSSCOMPILING_EMULATOR "' '" emulator)
  foreach(program IN LISTS mox_emulated_programs)
    set_target_properties(${program} PROPERTIES SUFFIX ".${CMAKE_SYSTEM_PROCESSOR}")
    set(wrapper ${PROJECT_BINARY_DIR}/programs/${program})
    file(WRITE ${wrapper}
         "#!/bin/sh\nexec '${emulator}' -0 \"$0\" \"$0.${CMAKE_SYSTEM_PROCESSOR}\" \"$@\"\n")
    file(CHMOD ${wrapper} FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)
  endforeach()
endfunction()

# The program targets do not exist yet: wrap them once the whole tree is read.
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL mox_wrap_emulated_programs)
