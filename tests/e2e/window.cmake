# The main window of the real program: title by mode, size and place, the
# connecting page, profile folders, and the switch from the page.
qm_e2e_test(e2e_window test_window TIMEOUT 300 LABELS window)
# Another user of the machine reads nothing of the program's files.
qm_e2e_test(e2e_private test_private TIMEOUT 300 LABELS window)
