# The program the VM fixture's own test runs inside the VM.
add_executable(uinput_vm_probe ${CMAKE_CURRENT_LIST_DIR}/uinput_vm_probe.c)
add_dependencies(support_uinput_vm_itest uinput_vm_probe)
target_compile_definitions(support_uinput_vm_itest PRIVATE UINPUT_VM_PROBE="$<TARGET_FILE:uinput_vm_probe>")
