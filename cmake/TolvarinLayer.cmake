# tolvarin_layer(NAME name DIRS dir... [DEPS target...])
# One layer of the application library: the sources of its folders (directly in them, not in
# subfolders, which are layers of their own) as a static library, linked PUBLIC to the layers
# below it. Each layer sees only its own headers and those of the layers it depends on: its
# headers are linked into a private include tree under the build directory, so that an include
# of a higher layer's header does not resolve and fails to build.
function(tolvarin_layer)
  cmake_parse_arguments(L "" "NAME" "DIRS;DEPS" ${ARGN})
  set(root ${CMAKE_BINARY_DIR}/layers/${L_NAME})
  file(REMOVE_RECURSE ${root})
  set(sources "")
  foreach(dir IN LISTS L_DIRS)
    file(GLOB cpp CONFIGURE_DEPENDS ${TOLVARIN_SOURCE_ROOT}/${dir}/*.cpp)
    file(GLOB hpp CONFIGURE_DEPENDS ${TOLVARIN_SOURCE_ROOT}/${dir}/*.hpp)
    list(APPEND sources ${cpp})
    file(MAKE_DIRECTORY ${root}/${dir})
    foreach(header IN LISTS hpp)
      get_filename_component(file_name ${header} NAME)
      file(CREATE_LINK ${header} ${root}/${dir}/${file_name} SYMBOLIC)
    endforeach()
  endforeach()
  set(target tolvarin_${L_NAME})
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${root})
  target_link_libraries(${target} PUBLIC ${L_DEPS})
  set_property(GLOBAL APPEND PROPERTY TOLVARIN_LAYERS ${target})
endfunction()

# tolvarin_layer_probe(NAME name LAYER target INCLUDES header)
# A test that compiles a file of layer `LAYER` including `header` of a higher layer and passes
# only when the compiler cannot find that header.
function(tolvarin_layer_probe)
  cmake_parse_arguments(P "" "NAME;LAYER;INCLUDES" "" ${ARGN})
  set(source ${CMAKE_BINARY_DIR}/layer_probes/${P_NAME}.cpp)
  file(WRITE ${source} "#include \"${P_INCLUDES}\"\n")
  add_library(layer_probe_${P_NAME} OBJECT EXCLUDE_FROM_ALL ${source})
  target_link_libraries(layer_probe_${P_NAME} PRIVATE ${P_LAYER})
  add_test(NAME Layers.${P_NAME}
           COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target layer_probe_${P_NAME})
  string(REPLACE "." "\\." escaped ${P_INCLUDES})
  set_tests_properties(Layers.${P_NAME} PROPERTIES
    PASS_REGULAR_EXPRESSION "${escaped}: No such file or directory"
    LABELS layers RESOURCE_LOCK build_tree)
endfunction()
