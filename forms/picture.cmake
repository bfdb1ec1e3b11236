# The picture window of show mode and its picture area.
target_sources(kestrova_forms PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/PictureView.h ${CMAKE_CURRENT_LIST_DIR}/PictureView.cpp
    ${CMAKE_CURRENT_LIST_DIR}/TFIMG.h ${CMAKE_CURRENT_LIST_DIR}/TFIMG.cpp
)
