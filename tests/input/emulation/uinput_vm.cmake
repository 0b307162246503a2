# The uinput emulator against the real kernel device, which only the VM has: the guest
# program runs inside it (tests/fixtures/env/uinput_vm.hpp), the host program boots it.
quorbel_test_program(input_uinput_vm_guest ${CMAKE_CURRENT_LIST_DIR}/uinput_vm_guest.cpp)
quorbel_test_program(input_uinput_vm ${CMAKE_CURRENT_LIST_DIR}/uinput_vm_host.cpp)
add_dependencies(input_uinput_vm input_uinput_vm_guest)
target_compile_definitions(input_uinput_vm PRIVATE UINPUT_VM_GUEST="$<TARGET_FILE:input_uinput_vm_guest>")
add_test(NAME input_uinput_vm COMMAND ${QUORBEL_RUN_TEST} $<TARGET_FILE:input_uinput_vm>)
set_tests_properties(input_uinput_vm PROPERTIES LABELS integration TIMEOUT 600)
