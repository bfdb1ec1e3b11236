# The action editor, the catalogue commands and the settings dialogs. Each drives its modal
# dialogs through DialogDriver, as an operator would.
kestrova_test(tst_actiondialog DialogDriver.h DialogDriver.cpp)
kestrova_test(tst_cataloguecommands DialogDriver.h DialogDriver.cpp)
kestrova_test(tst_settingsdialog DialogDriver.h DialogDriver.cpp)
add_dependencies(tst_cataloguecommands kestrova-catalogue)

