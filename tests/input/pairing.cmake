# Two whole input services with discovery, each in a network namespace of its own.
quorbel_test_program(input_pairing_e2e ${CMAKE_CURRENT_LIST_DIR}/pairing_e2e.cpp)
# The test makes its own namespaces, so it runs as it is.
add_test(NAME input_pairing_e2e COMMAND ${QUORBEL_RUN_TEST} $<TARGET_FILE:input_pairing_e2e>)
set_tests_properties(input_pairing_e2e PROPERTIES LABELS integration TIMEOUT 180)
