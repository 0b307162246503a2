# The input receiver and the audio handshake listener under crowds of hostile
# connections from other addresses, with a trusted controlling device and an audio sender
# getting in meanwhile. The test makes its own namespaces, so it runs as it is.
add_executable(input_listener_lockout_e2e ${CMAKE_CURRENT_LIST_DIR}/listener_lockout_e2e.cpp)
target_link_libraries(input_listener_lockout_e2e PRIVATE quorbel_test_support GTest::gtest_main)
add_test(NAME input_listener_lockout_e2e COMMAND ${QUORBEL_RUN_TEST} $<TARGET_FILE:input_listener_lockout_e2e>)
# It runs alone: the crowd makes thousands of connections a second, and with the browser
# and window tests beside it on every core the listener's thread was once not scheduled
# often enough for the trusted device to get in within its 3 s.
set_tests_properties(input_listener_lockout_e2e PROPERTIES LABELS integration TIMEOUT 300 RUN_SERIAL TRUE)
