# What the open window costs with a stream running, shown and closed to the tray, under
# Xvfb. Not a Google Benchmark program: prints one JSON line.
quorbel_window_bench(window_cpu ${CMAKE_CURRENT_LIST_DIR}/window_cpu.cpp)
