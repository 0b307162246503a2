# How long a trusted controlling device and an audio sender take to get in while a crowd
# of hostile connections (silent, dripping, half way, reconnecting) holds the listeners,
# and what the crowd costs the listening side. Needs root (network namespaces); --busy
# needs stress-ng. Not a Google Benchmark program: prints one JSON line per crowd.
add_executable(listener_lockout ${CMAKE_CURRENT_LIST_DIR}/listener_lockout.cpp)
quorbel_link_includes(listener_lockout ${CMAKE_CURRENT_LIST_DIR}/listener_lockout.cpp)
