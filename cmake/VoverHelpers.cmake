# vover_module(NAME SOURCES ... DEPS ...)
# One static library per module, target vover_<NAME>, includes rooted at src/.
function(vover_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(vover_${name} STATIC ${M_SOURCES})
  target_include_directories(vover_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(vover_${name} PUBLIC ${M_DEPS})
endfunction()

# vover_test(NAME LABEL <label> SOURCES ... DEPS ... [NETNS] [ONE_PROCESS] [TIMEOUT s]
#            [PROPERTIES name value ...])
# A GoogleTest executable registered with ctest under one label. NETNS tests get a
# main that unshares the network and mount namespaces before any thread starts. ONE_PROCESS
# registers the whole executable as one ctest test, so a costly suite set-up (real daemons)
# runs once rather than once per case. PROPERTIES are further ctest properties of every case
# (FIXTURES_REQUIRED, ...).
function(vover_test name)
  cmake_parse_arguments(T "NETNS;SERIAL;ONE_PROCESS" "LABEL;TIMEOUT" "SOURCES;DEPS;PROPERTIES"
    ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  # Kernel-facing and real-peer tests stay native: netlink requests do not pass through
  # qemu-user, and the peers are host programs.
  if(VOVER_CORE_ONLY AND NOT T_LABEL STREQUAL "unit")
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  if(T_NETNS)
    target_link_libraries(${name} PRIVATE vover_test_main_netns)
  else()
    target_link_libraries(${name} PRIVATE vover_test_main)
  endif()
  target_link_libraries(${name} PRIVATE ${T_DEPS} vover_test_support GTest::gmock)
  set(props LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT})
  if(T_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  list(APPEND props ${T_PROPERTIES})
  if(T_ONE_PROCESS)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES ${props})
    return()
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${props})
endfunction()

# vover_fuzz(NAME SOURCES ... DEPS ...)
# A libFuzzer target (clang, -DVOVER_FUZZ=ON builds only these). Registered with ctest under the
# label "fuzz", running for VOVER_FUZZ_SECONDS over the corpus folder tests/fuzz/corpus/NAME.
function(vover_fuzz name)
  if(NOT VOVER_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${F_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzz_all ${name})
  set(corpus ${PROJECT_SOURCE_DIR}/tests/fuzz/corpus/${name})
  set(work ${PROJECT_BINARY_DIR}/fuzz-corpus/${name})
  add_test(NAME ${name}
    COMMAND sh -c "mkdir -p '${work}' && cp -r '${corpus}/.' '${work}/' 2>/dev/null; exec '$<TARGET_FILE:${name}>' -max_total_time=${VOVER_FUZZ_SECONDS} -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 '${work}'")
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 600)
endfunction()
