# One static library per source folder, so a test links only what it needs.
set(BRENVO_WARNINGS -Wall -Wextra -Werror)

add_library(brenvo_options INTERFACE)
target_compile_options(brenvo_options INTERFACE ${BRENVO_WARNINGS})
target_include_directories(brenvo_options INTERFACE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/include)
target_compile_definitions(brenvo_options INTERFACE BRENVO_BUILDING=1)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  # With optimisation, g++ 12 reports out-of-bounds and overlapping copies inside
  # libstdc++'s own std::string and std::vector code where there are none (GCC bugs
  # 105651, 107852 and their kin, fixed in 13); the warnings are wrong, not the code.
  # The same compiler reports std::variant's index as maybe-uninitialized after
  # inlining a variant's copy (GCC bug 107138 and kin); clang's uninitialized-use
  # checks stay on in the sanitizer build.
  target_compile_options(brenvo_options INTERFACE
    $<$<COMPILE_LANGUAGE:CXX>:-Wno-restrict -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread
                              -Wno-maybe-uninitialized>)
endif()
if(BRENVO_SANITIZE)
  target_compile_options(brenvo_options INTERFACE -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(brenvo_options INTERFACE -fsanitize=address,undefined)
endif()

# Unoptimised builds without sanitizers are the ones run under helgrind, which does not
# follow the atomic operations that hand objects between threads lock-free: there the
# code that does so also tells valgrind of the order it makes (nothing runs natively).
if(NOT WIN32 AND NOT BRENVO_SANITIZE AND NOT BRENVO_FUZZ AND CMAKE_BUILD_TYPE STREQUAL "Debug")
  include(CheckIncludeFileCXX)
  check_include_file_cxx(valgrind/helgrind.h BRENVO_HAVE_HELGRIND_H)
  if(BRENVO_HAVE_HELGRIND_H)
    target_compile_definitions(brenvo_options INTERFACE BRENVO_HELGRIND_ANNOTATIONS=1)
  endif()
endif()

if(BRENVO_FUZZ)
  # Coverage instrumentation for everything the fuzz targets link; undefined
  # behaviour stops the run. -O1 as libFuzzer is meant to run (unoptimised code
  # runs a tenth as many inputs a second; the sanitizers see the same faults).
  target_compile_options(brenvo_options INTERFACE -fsanitize=fuzzer-no-link,address,undefined
                         -fno-sanitize-recover=undefined -fno-omit-frame-pointer -O1)
  target_link_options(brenvo_options INTERFACE -fsanitize=address,undefined)
endif()

# brenvo_module(<name> SOURCES ... [DEPS ...])
function(brenvo_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(brenvo_${name} STATIC ${M_SOURCES})
  target_link_libraries(brenvo_${name} PUBLIC brenvo_options ${M_DEPS})
endfunction()

# brenvo_test(<name> LABEL <label> SOURCES ... DEPS ... [PROPERTIES <ctest property> <value> ...])
function(brenvo_test name)
  cmake_parse_arguments(T "" "LABEL" "SOURCES;DEPS;PROPERTIES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE brenvo_options ${T_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name} PRIVATE BRENVO_TEST_DATA="${CMAKE_SOURCE_DIR}/tests/data")
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  gtest_discover_tests(${name} PROPERTIES LABELS ${T_LABEL} ${T_PROPERTIES} DISCOVERY_TIMEOUT 60)
endfunction()

# A module whose sources are every .cpp under its folder (subfolders included), so
# new files need no CMake edit. Skipped while the folder holds no sources.
function(brenvo_glob_module name)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    brenvo_module(${name} SOURCES ${sources} DEPS ${M_DEPS})
  endif()
endfunction()

# The test binary of a module: every .cpp under the test folder.
function(brenvo_glob_test name)
  cmake_parse_arguments(T "" "LABEL" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    brenvo_test(${name} LABEL ${T_LABEL} SOURCES ${sources} DEPS ${T_DEPS})
  endif()
endfunction()
