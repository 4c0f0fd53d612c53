# The layer order of the includes (cmake/FwLayers.cmake says which folder
# may include which), over the source tree.
add_test(NAME layers_test
         COMMAND ${CMAKE_COMMAND} -DFW_SOURCE_DIR=${PROJECT_SOURCE_DIR} -P ${PROJECT_SOURCE_DIR}/cmake/FwLayers.cmake)
set_tests_properties(layers_test PROPERTIES LABELS unit TIMEOUT 60)

# The front ends' rule over a tree that breaks it: each include of the
# run's inner headers is listed (and only those), and the check fails.
add_test(NAME layers_front_end_rule_test
         COMMAND ${CMAKE_COMMAND} -DFW_SOURCE_DIR=${PROJECT_SOURCE_DIR}/tests/data/layers_front_end
                 -P ${PROJECT_SOURCE_DIR}/cmake/FwLayers.cmake)
set_tests_properties(layers_front_end_rule_test PROPERTIES LABELS unit TIMEOUT 60
  PASS_REGULAR_EXPRESSION "2 include\\(s\\) against the layer order.*cli/sequencer.cpp: #include \"flow/attempt.h\" \\(a front end watches the run[^\n]*not flow/attempt.h\\).*ui/window.h: #include \"flow/steps.h\" \\(a front end watches the run[^\n]*not flow/steps.h\\)")
