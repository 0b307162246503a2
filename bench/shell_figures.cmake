# Figures of the window layer: the embedded UI table's sizes and decode time, the time
# from launching the program to the page's first answered command and to its first drawn
# canvas node (median of 5 under Xvfb) with where the page starts and first paints on the way,
# and the page-side round trip of a command. Not a
# Google Benchmark program: prints one JSON line.
quorbel_window_bench(shell_figures ${CMAKE_CURRENT_LIST_DIR}/shell_figures.cpp)
