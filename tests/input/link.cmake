# Two devices in network namespaces of their own open an input link across a bridge.
quorbel_test_program(input_link_e2e ${CMAKE_CURRENT_LIST_DIR}/link_e2e.cpp)
# The test makes its own namespaces, so it runs as it is.
add_test(NAME input_link_e2e COMMAND ${QUORBEL_RUN_TEST} $<TARGET_FILE:input_link_e2e>)
set_tests_properties(input_link_e2e PROPERTIES LABELS integration TIMEOUT 120)
