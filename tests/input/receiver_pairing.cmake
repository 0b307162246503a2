# The controlled side on its real port with scripted controlling devices dialling it over
# loopback. Named on its own so the CTest name is short; it runs in a namespace of its own
# because the port is fixed.
quorbel_test_program(input_receiver_pairing_e2e ${CMAKE_CURRENT_LIST_DIR}/receiver_pairing_e2e.cpp)
add_test(NAME input_receiver_pairing_e2e COMMAND ${QUORBEL_IN_NETNS} $<TARGET_FILE:input_receiver_pairing_e2e>)
set_tests_properties(input_receiver_pairing_e2e PROPERTIES LABELS integration TIMEOUT 180)
