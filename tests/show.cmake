# Show mode. The snapshot and picture preparation need no window, so their tests link only kestrova_show.
function(kestrova_show_core_test name)
    add_executable(${name} ${name}.cpp)
    target_link_libraries(${name} PRIVATE kestrova_show Qt6::Test)
    target_compile_options(${name} PRIVATE -UQT_NO_CAST_FROM_ASCII)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" TIMEOUT 600)
endfunction()

kestrova_show_core_test(tst_findimage)
kestrova_show_core_test(tst_picturecache)
kestrova_test(tst_picturewindow)
kestrova_test(tst_thumbnails PictureBomb.h)
