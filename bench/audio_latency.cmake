# Capture-to-playout delay of the whole audio path between two devices (each in a network
# namespace of its own, one private sound server), with the dropouts heard and the CPU time
# per second of the sender, the receiver and both sound servers; --anchor-rtp (or
# --with-anchor, both in one invocation) measures the sound server's own RTP modules on the
# same rig. Not a Google Benchmark program: prints one JSON line per run.
add_executable(audio_latency ${CMAKE_CURRENT_LIST_DIR}/audio_latency.cpp)
quorbel_link_includes(audio_latency ${CMAKE_CURRENT_LIST_DIR}/audio_latency.cpp)
