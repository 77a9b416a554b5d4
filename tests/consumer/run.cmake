# Installs the built library into a fresh prefix under WORK_DIR and builds
# programs against it as a user would, then runs them: C programs and a C++
# one with find_package(mox) from a separate CMake project, or
# (CONSUMER=pkg-config) C programs with the flags pkg-config gives, after the
# installed tree has been moved elsewhere. Both ways also check that the
# package's version is the project's and the header's, and build every
# program against the static and the shared libraries: READELF shows that
# the shared ones are really loaded from the install.
file(REMOVE_RECURSE ${WORK_DIR})
function(run)
  execute_process(COMMAND ${ARGV} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed (${status}): ${ARGV}")
  endif()
endfunction()
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}/prefix)
if(NOT EXISTS ${WORK_DIR}/prefix/share/doc/mox/LICENSE)
  message(FATAL_ERROR "the install holds no share/doc/mox/LICENSE")
endif()

# A program linked against the shared library needs it by its SONAME.
function(expect_shared program library)
  execute_process(COMMAND ${READELF} -d ${program} OUTPUT_VARIABLE dynamic RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR NOT dynamic MATCHES "NEEDED[^\n]*\\[${library}\\.[0-9.]+\\]")
    message(FATAL_ERROR "${program} does not load ${library}:\n${dynamic}")
  endif()
endfunction()
# An instrumented library needs the sanitizer runtimes at link time.
set(link_flags "")
if(SANITIZE)
  set(link_flags "-fsanitize=address,undefined")
endif()

if(NOT CONSUMER STREQUAL "pkg-config")
  run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/consumer -B ${WORK_DIR}/build -G Ninja
      -DCMAKE_PREFIX_PATH=${WORK_DIR}/prefix -DCMAKE_BUILD_TYPE=Release "-DCMAKE_EXE_LINKER_FLAGS=${link_flags}"
      -DMOX_EXPECTED_VERSION=${EXPECTED_VERSION})
  run(${CMAKE_COMMAND} --build ${WORK_DIR}/build)
  foreach(program consumer version_check cpp_layer)
    run(${WORK_DIR}/build/${program})
    run(${WORK_DIR}/build/${program}_shared)
  endforeach()
  expect_shared(${WORK_DIR}/build/consumer_shared libmox.so)
  expect_shared(${WORK_DIR}/build/version_check_shared libmox_listing.so)
  return()
endif()

if(NOT PKG_CONFIG)
  message(FATAL_ERROR "pkg-config not found (scripts/install-deps installs it)")
endif()
# Paths in the .pc files must follow the tree, not name the --prefix given.
file(RENAME ${WORK_DIR}/prefix ${WORK_DIR}/moved)
set(ENV{PKG_CONFIG_LIBDIR} ${WORK_DIR}/moved/${LIBDIR}/pkgconfig)
function(pkg_config result)
  execute_process(COMMAND ${PKG_CONFIG} ${ARGN} OUTPUT_VARIABLE output RESULT_VARIABLE status
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed (${status}): pkg-config ${ARGN}")
  endif()
  separate_arguments(output UNIX_COMMAND "${output}")
  set(${result} ${output} PARENT_SCOPE)
endfunction()
function(build_and_run package program)
  pkg_config(version --modversion ${package})
  if(NOT version STREQUAL EXPECTED_VERSION)
    message(FATAL_ERROR "${package}.pc says version ${version}, the project ${EXPECTED_VERSION}")
  endif()
  get_filename_component(name ${program} NAME_WE)
  set(compile ${C_COMPILER} -std=c11 -Wall -Wextra -Wpedantic -Werror "-DMOX_EXPECTED_VERSION=\"${version}\""
      ${program})
  # Shared: the flags as given, and the install's folder to load it from.
  pkg_config(flags --cflags --libs ${package})
  pkg_config(libdir --variable=libdir ${package})
  set(shared ${WORK_DIR}/${package}_${name}_shared)
  run(${compile} ${flags} ${link_flags} -Wl,-rpath,${libdir} -o ${shared})
  run(${shared})
  expect_shared(${shared} lib${package}.so)
  # Static: the archive named in place of -l, with the --static flags.
  pkg_config(flags --cflags --static --libs ${package})
  list(TRANSFORM flags REPLACE "^-l${package}$" "${libdir}/lib${package}.a")
  run(${compile} ${flags} ${link_flags} -o ${WORK_DIR}/${package}_${name})
  run(${WORK_DIR}/${package}_${name})
endfunction()
build_and_run(mox ${SOURCE_DIR}/c_writer.c)
build_and_run(mox_listing ${SOURCE_DIR}/consumer/version.c)
build_and_run(mox ${SOURCE_DIR}/consumer/version.c)
