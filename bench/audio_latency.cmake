# Capture-to-playout delay of the whole audio path between two devices (each in a network
# namespace of its own, one private sound server), with dropouts and CPU time per second
# of the sender and of the receiver. Not a Google Benchmark program: prints one JSON line.
add_executable(audio_latency ${CMAKE_CURRENT_LIST_DIR}/audio_latency.cpp)
target_link_libraries(audio_latency PRIVATE quorbel_test_support)
