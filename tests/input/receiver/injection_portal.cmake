# The controlled side injecting through the desktop portal's EI path, chosen by the
# program's own path choice, against the scripted portal and its EIS server.
quorbel_test_program(input_injection_portal ${CMAKE_CURRENT_LIST_DIR}/injection_portal_main.cpp)
add_test(NAME input_injection_portal COMMAND ${QUORBEL_IN_NETNS} $<TARGET_FILE:input_injection_portal>)
set_tests_properties(input_injection_portal PROPERTIES LABELS integration TIMEOUT 300)
