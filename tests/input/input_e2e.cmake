# Two whole input services with discovery, each in a network namespace of its own.
add_executable(input_e2e_pairing ${CMAKE_CURRENT_LIST_DIR}/input_e2e_main.cpp)
target_link_libraries(input_e2e_pairing PRIVATE quorbel_test_support GTest::gtest_main)
# The test makes its own namespaces, so it runs as it is.
add_test(NAME input_e2e_pairing COMMAND ${QUORBEL_RUN_TEST} $<TARGET_FILE:input_e2e_pairing>)
set_tests_properties(input_e2e_pairing PROPERTIES LABELS integration TIMEOUT 180)
