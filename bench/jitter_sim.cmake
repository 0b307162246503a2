# The jitter-buffer simulator: replays packet traces through the real buffer on a
# virtual clock and prints one JSON line per scenario.
add_executable(jitter_sim ${CMAKE_CURRENT_LIST_DIR}/jitter_sim.cpp)
quorbel_link_includes(jitter_sim ${CMAKE_CURRENT_LIST_DIR}/jitter_sim.cpp)
