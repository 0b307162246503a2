# The input receiver and the audio handshake listener under crowds of hostile
# connections from other addresses, with a trusted controlling device and an audio sender
# getting in meanwhile. The test makes its own namespaces, so it runs as it is, beside
# the others.
quorbel_test_program(input_listener_lockout_e2e ${CMAKE_CURRENT_LIST_DIR}/listener_lockout_e2e.cpp)
add_test(NAME input_listener_lockout_e2e COMMAND ${QUORBEL_RUN_TEST} $<TARGET_FILE:input_listener_lockout_e2e>)
set_tests_properties(input_listener_lockout_e2e PROPERTIES LABELS integration TIMEOUT 300)
