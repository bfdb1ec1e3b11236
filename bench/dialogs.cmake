# Timing of the catalogue commands: Edit of a row with a 20 MB picture, and Add, Edit, Delete
# with Refresh on a catalogue of 1,000 rows. Prints its figures; fails when a budget is exceeded.
add_executable(bench_commands ${PROJECT_SOURCE_DIR}/bench/bench_commands.cpp
    ${PROJECT_SOURCE_DIR}/tests/DialogDriver.h ${PROJECT_SOURCE_DIR}/tests/DialogDriver.cpp)
target_link_libraries(bench_commands PRIVATE kestrova_testsupport Qt6::Test)
