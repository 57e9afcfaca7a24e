# tolvarin_add_fuzzer(NAME name SOURCES ... LIBS ... CORPUS dir)
# A fuzz entry point defines LLVMFuzzerTestOneInput. Two builds use it:
#  - always: NAME_replay (this compiler), a CTest test that feeds it every corpus file and
#    deterministic mutations of each (every bit flipped, every truncation);
#  - with TOLVARIN_FUZZ=ON (clang): fuzz_NAME, a libFuzzer binary that scripts/fuzz runs briefly.
option(TOLVARIN_FUZZ "Build libFuzzer binaries (clang) instead of tests" OFF)
if(TOLVARIN_FUZZ)
  # Undefined behaviour stops the fuzzer with the input, as a memory error does.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined)
endif()

function(tolvarin_add_fuzzer)
  cmake_parse_arguments(F "" "NAME;CORPUS" "SOURCES;LIBS" ${ARGN})
  if(TOLVARIN_FUZZ)
    add_executable(fuzz_${F_NAME} ${F_SOURCES})
    target_link_libraries(fuzz_${F_NAME} PRIVATE ${F_LIBS})
    target_link_options(fuzz_${F_NAME} PRIVATE -fsanitize=fuzzer)
    set_target_properties(fuzz_${F_NAME} PROPERTIES
      RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzzers)
    file(WRITE ${PROJECT_BINARY_DIR}/fuzzers/fuzz_${F_NAME}.corpus "${F_CORPUS}")
  else()
    add_executable(${F_NAME}_replay ${F_SOURCES} ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
    target_link_libraries(${F_NAME}_replay PRIVATE ${F_LIBS})
    add_test(NAME ${F_NAME}_replay COMMAND ${F_NAME}_replay ${F_CORPUS})
    set_tests_properties(${F_NAME}_replay PROPERTIES LABELS fuzz TIMEOUT 600)
  endif()
endfunction()
