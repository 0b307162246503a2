# CPU time of one mono and one stereo sender per second of streaming (not a Google
# Benchmark program: it runs a private sound server and the Python peer).
add_executable(sender_cpu ${CMAKE_CURRENT_LIST_DIR}/sender_cpu.cpp)
quorbel_link_includes(sender_cpu ${CMAKE_CURRENT_LIST_DIR}/sender_cpu.cpp)
