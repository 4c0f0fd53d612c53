# The layer order of the includes (cmake/FwLayers.cmake says which folder
# may include which), over the source tree.
add_test(NAME layers_test
         COMMAND ${CMAKE_COMMAND} -DFW_SOURCE_DIR=${PROJECT_SOURCE_DIR} -P ${PROJECT_SOURCE_DIR}/cmake/FwLayers.cmake)
set_tests_properties(layers_test PROPERTIES LABELS unit TIMEOUT 60)
