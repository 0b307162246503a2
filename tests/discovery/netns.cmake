# Three devices in three network namespaces on one bridge (plus one that sends hand-made
# datagrams) find each other by multicast. Named on its own so the CTest name is short.
quorbel_test_program(discovery_netns_e2e ${CMAKE_CURRENT_LIST_DIR}/netns_e2e.cpp)
add_test(NAME discovery_netns_e2e COMMAND ${QUORBEL_IN_NETNS} $<TARGET_FILE:discovery_netns_e2e>)
set_tests_properties(discovery_netns_e2e PROPERTIES LABELS integration TIMEOUT 180)
