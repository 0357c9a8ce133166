# Build helpers shared by every folder: one static library per subsystem, one test binary per
# subsystem, fuzz targets that ctest replays over their corpus.

set(TARNIX_ROOT ${CMAKE_CURRENT_LIST_DIR}/..)

set(TARNIX_WARNINGS -Wall -Wextra)
if(TARNIX_WERROR AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND TARNIX_WARNINGS -Werror)
endif()
# When optimizing, g++ 12 reports -Wrestrict, -Warray-bounds and -Wstringop-overread inside libstdc++ on plain
# std::string concatenation ("\n" + std::to_string(n) + ...) and vector insertion (GCC bugs 105329, 105651,
# 107852). Those reports are false, so optimized g++ 12 builds leave the three checks out; the Debug build of
# `make test` keeps them.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  foreach(check restrict array-bounds stringop-overread)
    list(APPEND TARNIX_WARNINGS $<$<NOT:$<CONFIG:Debug>>:-Wno-${check}>)
  endforeach()
endif()

if(TARNIX_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(TARNIX_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# tarnix_library(NAME [DEPS lib...] [SYSTEM_DEPS target...])
# Every .cpp in the calling folder goes into the static library tarnix_NAME.
function(tarnix_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;SYSTEM_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(tarnix_${name} STATIC ${sources})
  target_include_directories(tarnix_${name} PUBLIC ${TARNIX_ROOT}/src)
  target_compile_options(tarnix_${name} PRIVATE ${TARNIX_WARNINGS})
  foreach(dep IN LISTS ARG_DEPS)
    target_link_libraries(tarnix_${name} PUBLIC tarnix_${dep})
  endforeach()
  target_link_libraries(tarnix_${name} PUBLIC ${ARG_SYSTEM_DEPS})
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
  set_property(GLOBAL APPEND PROPERTY TARNIX_FUZZ_TARGETS ${exe})
  if(NOT TARNIX_FUZZ AND TARNIX_TESTS)
    add_test(NAME fuzz_replay.${name} COMMAND ${exe} ${CMAKE_CURRENT_SOURCE_DIR}/corpus)
    set_tests_properties(fuzz_replay.${name} PROPERTIES LABELS "fuzz" TIMEOUT 600)
  endif()
endfunction()
