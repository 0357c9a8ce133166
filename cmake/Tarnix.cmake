# Build helpers shared by every folder: one static library per subsystem, one test binary per
# subsystem, fuzz targets that ctest replays over their corpus.

include_guard(GLOBAL)

set(TARNIX_ROOT ${CMAKE_CURRENT_LIST_DIR}/..)

set(TARNIX_WARNINGS -Wall -Wextra)
if(TARNIX_WERROR AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND TARNIX_WARNINGS -Werror)
endif()
# When optimizing, g++ 12 reports -Wrestrict, -Warray-bounds and -Wstringop-overread inside libstdc++ on plain
# std::string concatenation ("\n" + std::to_string(n) + ...) and vector insertion (GCC bugs 105329, 105651,
# 107852). Those reports are false, so optimized g++ 12 builds leave the three checks out; the Debug build of
# `make test` keeps them unless it optimizes (below).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  foreach(check restrict array-bounds stringop-overread)
    if(TARNIX_SANITIZE)
      list(APPEND TARNIX_WARNINGS -Wno-${check})
    else()
      list(APPEND TARNIX_WARNINGS $<$<NOT:$<CONFIG:Debug>>:-Wno-${check}>)
    endif()
  endforeach()
endif()

if(TARNIX_SANITIZE)
  # -O1 even in a Debug build, as the sanitizers advise: unoptimized instrumented code runs several times slower,
  # and the tests' documents, crowds and helpers spend most of their time in it.
  add_compile_options(-O1 -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  # g++'s manual warns that the sanitizers' instrumentation makes -Wmaybe-uninitialized report falsely (here:
  # inside libstdc++'s std::regex); the optimized builds without sanitizers keep the check.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    list(APPEND TARNIX_WARNINGS -Wno-maybe-uninitialized)
  endif()
  add_link_options(-fsanitize=address,undefined)
endif()
if(TARNIX_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# tarnix_library(NAME [DEPS lib...] [SYSTEM_DEPS target...])
# Every .cpp in the calling folder goes into the static library tarnix_NAME. A folder whose code is still to
# come (headers only, or nothing yet) makes an interface library, so that what links it keeps configuring.
function(tarnix_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;SYSTEM_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    add_library(tarnix_${name} STATIC ${sources})
    target_compile_options(tarnix_${name} PRIVATE ${TARNIX_WARNINGS})
    set(scope PUBLIC)
  else()
    add_library(tarnix_${name} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(tarnix_${name} ${scope} ${TARNIX_ROOT}/src)
  foreach(dep IN LISTS ARG_DEPS)
    target_link_libraries(tarnix_${name} ${scope} tarnix_${dep})
  endforeach()
  target_link_libraries(tarnix_${name} ${scope} ${ARG_SYSTEM_DEPS})
  set_property(GLOBAL PROPERTY TARNIX_DEPS_${name} ${ARG_DEPS})
  set_property(GLOBAL APPEND PROPERTY TARNIX_LIBRARIES ${name})
  _tarnix_check_later(tarnix_${name} "${ARG_DEPS};${name}" ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp
                      ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
endfunction()

# tarnix_tests(NAME [DEPS lib...] [SYSTEM_DEPS target...] [LABELS label...])
# Every *_test.cpp in the calling folder goes into the test binary NAME_tests; each test case is a ctest test.
function(tarnix_tests name)
  cmake_parse_arguments(ARG "" "" "DEPS;SYSTEM_DEPS;LABELS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*_support.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name}_tests ${sources})
  target_compile_options(${name}_tests PRIVATE ${TARNIX_WARNINGS})
  target_include_directories(${name}_tests PRIVATE ${TARNIX_ROOT}/src ${TARNIX_ROOT}/tests)
  target_compile_definitions(${name}_tests PRIVATE
    TARNIX_FIXTURES="${TARNIX_ROOT}/tests/fixtures"
    TARNIX_SOURCE_DIR="${TARNIX_ROOT}"
    TARNIX_BINARY_DIR="${CMAKE_BINARY_DIR}")
  foreach(dep IN LISTS ARG_DEPS)
    target_link_libraries(${name}_tests PRIVATE tarnix_${dep})
  endforeach()
  target_link_libraries(${name}_tests PRIVATE ${ARG_SYSTEM_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  _tarnix_check_later(${name}_tests "${ARG_DEPS}" ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  set(labels ${name} ${ARG_LABELS})
  gtest_discover_tests(${name}_tests
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    PROPERTIES LABELS "${labels}" TIMEOUT 600)
endfunction()

# tarnix_fuzz(NAME DEPS lib... [SYSTEM_DEPS target...])
# The calling folder holds NAME.cpp (LLVMFuzzerTestOneInput) and corpus/. In the normal build the target is
# linked with a replay driver and ctest runs it over every corpus file; with TARNIX_FUZZ it is a libFuzzer binary.
function(tarnix_fuzz name)
  cmake_parse_arguments(ARG "" "" "DEPS;SYSTEM_DEPS" ${ARGN})
  set(exe fuzz_${name})
  if(TARNIX_FUZZ)
    add_executable(${exe} ${CMAKE_CURRENT_SOURCE_DIR}/${name}.cpp)
    target_link_options(${exe} PRIVATE -fsanitize=fuzzer)
  else()
    add_executable(${exe} ${CMAKE_CURRENT_SOURCE_DIR}/${name}.cpp ${TARNIX_ROOT}/fuzz/replay_main.cpp)
  endif()
  target_compile_options(${exe} PRIVATE ${TARNIX_WARNINGS})
  target_include_directories(${exe} PRIVATE ${TARNIX_ROOT}/src)
  foreach(dep IN LISTS ARG_DEPS)
    target_link_libraries(${exe} PRIVATE tarnix_${dep})
  endforeach()
  target_link_libraries(${exe} PRIVATE ${ARG_SYSTEM_DEPS})
  _tarnix_check_later(${exe} "${ARG_DEPS}" ${CMAKE_CURRENT_SOURCE_DIR}/${name}.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  set_property(GLOBAL APPEND PROPERTY TARNIX_FUZZ_TARGETS ${exe})
  if(NOT TARNIX_FUZZ AND TARNIX_TESTS)
    add_test(NAME fuzz_replay.${name} COMMAND ${exe} ${CMAKE_CURRENT_SOURCE_DIR}/corpus)
    set_tests_properties(fuzz_replay.${name} PROPERTIES LABELS "fuzz" TIMEOUT 600)
  endif()
endfunction()

# Layers point down, and configuring checks it: once every folder has been added, each library, test binary and
# fuzz target may include headers only of the src/ libraries it links, directly or through what those link, and no
# library may reach itself through its links. Without the check a header-only use (an error class, an inline
# helper) compiles and links fine and a cycle between layers grows unnoticed until one side gains a .cpp.

# _tarnix_check_later(TARGET ALLOWED_LIBS GLOB...): remembers TARGET's files (the globs) and the libraries it
# links (names without the tarnix_ prefix) for the check at the end of configuring.
function(_tarnix_check_later target linked)
  set_property(GLOBAL APPEND PROPERTY TARNIX_CHECKED_TARGETS ${target})
  set_property(GLOBAL PROPERTY TARNIX_CHECK_LINKED_${target} ${linked})
  set_property(GLOBAL PROPERTY TARNIX_CHECK_GLOBS_${target} ${ARGN})
endfunction()

# _tarnix_reachable(OUT lib...): the given libraries and every library they link, directly or transitively.
function(_tarnix_reachable out)
  set(seen "")
  set(todo ${ARGN})
  while(todo)
    list(POP_FRONT todo lib)
    if(lib STREQUAL "" OR lib IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${lib})
    get_property(deps GLOBAL PROPERTY TARNIX_DEPS_${lib})
    list(APPEND todo ${deps})
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

function(tarnix_check_layers)
  set(faults "")
  get_property(libraries GLOBAL PROPERTY TARNIX_LIBRARIES)
  foreach(lib IN LISTS libraries)
    get_property(deps GLOBAL PROPERTY TARNIX_DEPS_${lib})
    _tarnix_reachable(reached ${deps})
    if(lib IN_LIST reached)
      string(APPEND faults "\n  tarnix_${lib} links itself through its dependencies (${deps})")
    endif()
  endforeach()

  get_property(targets GLOBAL PROPERTY TARNIX_CHECKED_TARGETS)
  foreach(target IN LISTS targets)
    get_property(linked GLOBAL PROPERTY TARNIX_CHECK_LINKED_${target})
    get_property(globs GLOBAL PROPERTY TARNIX_CHECK_GLOBS_${target})
    _tarnix_reachable(allowed ${linked})
    file(GLOB files ${globs})
    foreach(file IN LISTS files)
      file(STRINGS ${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+\"")
      foreach(line IN LISTS includes)
        string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*$" "\\1" header "${line}")
        # Only a header that resolves under src/ belongs to a library; tests' own helpers live elsewhere.
        if(NOT header MATCHES "^([A-Za-z0-9_]+)/" OR NOT EXISTS ${TARNIX_ROOT}/src/${header})
          continue()
        endif()
        set(folder ${CMAKE_MATCH_1})
        if(NOT folder IN_LIST allowed)
          file(RELATIVE_PATH shown ${TARNIX_ROOT} ${file})
          string(APPEND faults "\n  ${shown} includes \"${header}\", but ${target} does not link tarnix_${folder}")
        endif()
      endforeach()
    endforeach()
  endforeach()

  if(faults)
    message(FATAL_ERROR "Layering: a folder uses a library it does not link, or libraries link in a circle."
                        " Add the library to the folder's DEPS, or move the code to the layer it belongs to:${faults}")
  endif()
endfunction()

cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL tarnix_check_layers)
