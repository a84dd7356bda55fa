# vover_module(NAME SOURCES ... DEPS ...)
# One static library per module, target vover_<NAME>, includes rooted at src/.
function(vover_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(vover_${name} STATIC ${M_SOURCES})
  target_include_directories(vover_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(vover_${name} PUBLIC ${M_DEPS})
endfunction()

# vover_test(NAME LABEL <label> SOURCES ... DEPS ... [NETNS] [TIMEOUT s])
# A GoogleTest executable registered with ctest under one label. NETNS tests get a
# main that unshares the network and mount namespaces before any thread starts.
function(vover_test name)
  cmake_parse_arguments(T "NETNS;SERIAL" "LABEL;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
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
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${props})
endfunction()
