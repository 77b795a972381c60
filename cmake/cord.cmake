# cord_test(NAME SOURCES ... LIBS ... [DEFINITIONS ...]): a GoogleTest executable registered with
# CTest. Everything about a test goes through here, since the target does not exist in builds
# without tests (the fuzzing build).
function(cord_test name)
  if(NOT CORD_TESTS OR CORD_FUZZ)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;DEFINITIONS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE CORD_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                                             CORD_BINARY_DIR="${CMAKE_BINARY_DIR}"
                                             CORD_TESTDATA="${CMAKE_CURRENT_SOURCE_DIR}/testdata"
                                             ${T_DEFINITIONS})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 600)
endfunction()

# cord_fuzzer(NAME SOURCES ... LIBS ...): a libFuzzer target, built only with CORD_FUZZ=ON (clang).
# Its seed corpus is fuzz/corpus/NAME beside the CMakeLists that declares it.
add_custom_target(fuzzers)
function(cord_fuzzer name)
  if(NOT CORD_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzzers ${name})
  file(APPEND ${CMAKE_BINARY_DIR}/fuzzers.txt "${name} ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${name}\n")
endfunction()
if(CORD_FUZZ)
  file(WRITE ${CMAKE_BINARY_DIR}/fuzzers.txt "")
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined)
  # clang 16 implements what libstdc++ 12 needs for <expected> but does not announce it yet.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L> -Wno-macro-redefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# Lays out build/bin like an installed host: the front end (with the docs viewer from npm)
# and the outside tools the agent runs from its own directory.
function(cord_stage_frontend)
  if(TARGET cord_stage)
    return()
  endif()
  set(npm ${CMAKE_SOURCE_DIR}/tools/npm/node_modules)
  set(bin ${CMAKE_BINARY_DIR}/bin)
  set(cmds COMMAND ${CMAKE_COMMAND} -E make_directory ${bin}/frontend/vendor
           COMMAND ${CMAKE_COMMAND} -E copy_directory ${CMAKE_SOURCE_DIR}/frontend ${bin}/frontend)
  # npm file, then its place in the staged front end.
  foreach(pair "rapidoc/dist/rapidoc-min.js=rapidoc-min.js" "uplot/dist/uPlot.esm.js=vendor/uPlot.esm.js"
               "uplot/dist/uPlot.min.css=vendor/uPlot.min.css")
    string(REPLACE "=" ";" pair ${pair})
    list(GET pair 0 from)
    list(GET pair 1 to)
    if(EXISTS ${npm}/${from})
      list(APPEND cmds COMMAND ${CMAKE_COMMAND} -E copy_if_different ${npm}/${from} ${bin}/frontend/${to})
    else()
      message(WARNING "${from} is missing from tools/npm: run scripts/deps.sh")
    endif()
  endforeach()
  foreach(tool lstopo cxl numastat)
    find_program(CORD_TOOL_${tool} ${tool} PATHS /usr/bin /usr/sbin /bin /sbin)
    if(CORD_TOOL_${tool})
      list(APPEND cmds COMMAND ${CMAKE_COMMAND} -E create_symlink ${CORD_TOOL_${tool}} ${bin}/${tool})
    endif()
  endforeach()
  add_custom_target(cord_stage ALL ${cmds} COMMENT "Staging the front end and outside tools into bin/")
endfunction()
