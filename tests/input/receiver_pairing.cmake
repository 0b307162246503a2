# The controlled side on its real port with scripted controlling devices dialling it over
# loopback. Named on its own so the CTest name is short; it runs in a namespace of its own
# because the port is fixed.
add_executable(input_receiver_pairing ${CMAKE_CURRENT_LIST_DIR}/receiver_pairing_main.cpp)
target_link_libraries(input_receiver_pairing PRIVATE quorbel_test_support GTest::gtest_main)
add_test(NAME input_receiver_pairing COMMAND ${QUORBEL_IN_NETNS} $<TARGET_FILE:input_receiver_pairing>)
set_tests_properties(input_receiver_pairing PROPERTIES LABELS integration TIMEOUT 180)
