# tolvarin_add_protocol_library(NAME target LIBS ...)
# The common shape of a small protocol library under patch/: sources in src/, public headers in
# include/, tests in tests/*_test.cpp, and one fuzz entry point per fuzz/NAME.cpp seeded from
# fuzz/corpus/NAME/.
function(tolvarin_add_protocol_library)
  cmake_parse_arguments(P "" "NAME" "LIBS" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/src/*.cpp)
  add_library(${P_NAME} ${sources})
  target_include_directories(${P_NAME} PUBLIC ${dir}/include)
  target_link_libraries(${P_NAME} PUBLIC ${P_LIBS})

  file(GLOB tests CONFIGURE_DEPENDS ${dir}/tests/*_test.cpp)
  if(tests)
    tolvarin_add_test(NAME ${P_NAME}_tests SOURCES ${tests} LIBS ${P_NAME})
  endif()

  file(GLOB fuzzers CONFIGURE_DEPENDS ${dir}/fuzz/*.cpp)
  foreach(src IN LISTS fuzzers)
    get_filename_component(fname ${src} NAME_WE)
    tolvarin_add_fuzzer(NAME ${P_NAME}_${fname} SOURCES ${src} LIBS ${P_NAME}
                        CORPUS ${dir}/fuzz/corpus/${fname})
  endforeach()
endfunction()
