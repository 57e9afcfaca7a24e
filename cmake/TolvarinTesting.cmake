# tolvarin_add_test(NAME name SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s] [RESOURCE_LOCK r])
# Builds one GoogleTest executable and registers each of its tests with CTest.
include(GoogleTest)

function(tolvarin_add_test)
  if(TOLVARIN_FUZZ)
    return()  # the libFuzzer build makes fuzzers only
  endif()
  cmake_parse_arguments(T "" "NAME;TIMEOUT;RESOURCE_LOCK" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${T_NAME} PRIVATE
    TOLVARIN_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    TOLVARIN_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(NOT T_LABELS)
    set(T_LABELS unlabelled)  # an empty value would shift the property list
  endif()
  set(lock_property "")
  if(T_RESOURCE_LOCK)
    set(lock_property RESOURCE_LOCK ${T_RESOURCE_LOCK})
  endif()
  gtest_discover_tests(${T_NAME}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT} ${lock_property})
endfunction()
