# Serial tests link the serial layer only, never the windows (kestrova_test's support library
# brings in the forms): a framer test must build and run while the windows do not.
function(kestrova_serial_test name)
    add_executable(${name} ${name}.cpp ${ARGN})
    target_link_libraries(${name} PRIVATE kestrova_serial Qt6::Test)
    # Test tables read best with plain string literals.
    target_compile_options(${name} PRIVATE -UQT_NO_CAST_FROM_ASCII)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES
        ENVIRONMENT "KESTROVA_BIN_DIR=${CMAKE_RUNTIME_OUTPUT_DIRECTORY}"
        TIMEOUT 600)
endfunction()

kestrova_serial_test(tst_comdatapacket)
kestrova_serial_test(tst_serialline)
# Over socat pseudo-terminal pairs.
kestrova_serial_test(tst_comport PtyPair.h PtyPair.cpp)
kestrova_serial_test(tst_kestrovasend PtyPair.h PtyPair.cpp)
add_dependencies(tst_kestrovasend kestrova-send)

option(KESTROVA_FUZZ "Build the framer's libFuzzer target (needs clang)" OFF)
if(KESTROVA_FUZZ)
    add_subdirectory(fuzz)
endif()
