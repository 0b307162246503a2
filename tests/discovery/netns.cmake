# Three devices in three network namespaces on one bridge (plus one that sends hand-made
# datagrams) find each other by multicast. Named on its own so the CTest name is short.
add_executable(discovery_netns_e2e ${CMAKE_CURRENT_LIST_DIR}/netns_e2e.cpp)
target_link_libraries(discovery_netns_e2e PRIVATE quorbel_test_support GTest::gtest_main)
add_test(NAME discovery_netns_e2e COMMAND ${QUORBEL_IN_NETNS} $<TARGET_FILE:discovery_netns_e2e>)
set_tests_properties(discovery_netns_e2e PROPERTIES LABELS integration TIMEOUT 180)
