# Show mode: command to painted picture, start-up with a large catalogue, CPU at rest, memory.
add_executable(bench_show ${CMAKE_CURRENT_LIST_DIR}/bench_show.cpp)
target_link_libraries(bench_show PRIVATE kestrova_benchsupport)
target_link_libraries(bench_show PRIVATE kestrova_forms)
