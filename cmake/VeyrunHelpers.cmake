# Warnings, sanitizers and the small helpers every folder uses.

add_compile_options(-Wall -Wextra -Werror)
# g++ 12 reports -Wrestrict falsely on std::string concatenation at -O2 and above
# (GCC bug 105329); keep the warning, but not as an error.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options(-Wno-error=restrict)
  # Likewise -Wmismatched-new-delete on Asio's coroutine frames (aligned_new
  # paired with aligned_delete) once inlined at -O2 in the i386 build.
  add_compile_options(-Wno-error=mismatched-new-delete)
endif()

if(VEYRUN_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined -D_GLIBCXX_ASSERTIONS)
  add_link_options(-fsanitize=address,undefined)
endif()

if(VEYRUN_TSAN)
  # Asio's fenced blocks use atomic_thread_fence, which ThreadSanitizer does not
  # model; its handler hand-overs are also ordered by the scheduler's lock.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
endif()

# Coverage feedback for libFuzzer must come from the libraries too, not only from
# the fuzz targets' own files.
# clang 14 cannot emit coroutines with both coverage counters and its
# -fsanitize=function check ("Cannot represent a difference across sections").
if(VEYRUN_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link -fno-sanitize=function)
endif()

# veyrun_add_library(name SOURCES ... DEPS ...): one static library per folder.
function(veyrun_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# The fixtures every test requires: the machine's login configuration checked
# unchanged around the whole suite (tests/CMakeLists.txt).
set(VEYRUN_TEST_FIXTURES machine_untouched)

# veyrun_add_test(name SOURCES ... DEPS ... [LABEL unit|integration|clients]):
# a GoogleTest binary whose cases CTest runs one by one.
include(GoogleTest)
function(veyrun_add_test name)
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  if(ARG_LABEL MATCHES "^(integration|clients)$" AND NOT VEYRUN_INTEGRATION)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    VEYRUN_SOURCE_DIR="${PROJECT_SOURCE_DIR}" VEYRUN_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name} PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT}
                       FIXTURES_REQUIRED ${VEYRUN_TEST_FIXTURES} DISCOVERY_TIMEOUT 60)
endfunction()

# veyrun_add_fuzzer(name SOURCES ... DEPS ... CORPUS dir):
# with VEYRUN_FUZZ a libFuzzer binary; otherwise a replay binary that CTest runs
# over the seed corpus, so every build checks the kept inputs.
function(veyrun_add_fuzzer name)
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  if(VEYRUN_FUZZ)
    add_executable(${name} ${ARG_SOURCES})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  else()
    add_executable(${name}_replay ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
    target_link_libraries(${name}_replay PRIVATE ${ARG_DEPS})
    add_test(NAME fuzz_replay.${name} COMMAND ${name}_replay ${ARG_CORPUS})
    set_tests_properties(fuzz_replay.${name} PROPERTIES LABELS unit TIMEOUT 300
                         FIXTURES_REQUIRED ${VEYRUN_TEST_FIXTURES})
  endif()
endfunction()

# veyrun_add_benchmark(name SOURCES ... DEPS ...): a Google Benchmark binary (not a test).
function(veyrun_add_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT VEYRUN_BENCH)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()
