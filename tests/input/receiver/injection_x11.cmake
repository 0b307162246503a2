# The controlled side injecting into a private X server through the program's own path
# choice: a trusted scripted host's input must reach the server's core devices in order.
quorbel_test_program(input_injection_x11 ${CMAKE_CURRENT_LIST_DIR}/injection_x11_main.cpp)
add_test(NAME input_injection_x11 COMMAND ${QUORBEL_IN_NETNS} $<TARGET_FILE:input_injection_x11>)
set_tests_properties(input_injection_x11 PROPERTIES LABELS integration TIMEOUT 180)
