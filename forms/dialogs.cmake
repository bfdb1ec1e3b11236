# The editor, the catalogue commands and the settings dialogs of the main window.
target_sources(kestrova_forms PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/CatalogueCommands.h ${CMAKE_CURRENT_LIST_DIR}/CatalogueCommands.cpp
    ${CMAKE_CURRENT_LIST_DIR}/TFAction.h ${CMAKE_CURRENT_LIST_DIR}/TFAction.cpp
    ${CMAKE_CURRENT_LIST_DIR}/TComSetupFrm.h ${CMAKE_CURRENT_LIST_DIR}/TComSetupFrm.cpp
    ${CMAKE_CURRENT_LIST_DIR}/TFrmSettings.h ${CMAKE_CURRENT_LIST_DIR}/TFrmSettings.cpp
)
target_link_libraries(kestrova_forms PUBLIC Qt6::SerialPort)
