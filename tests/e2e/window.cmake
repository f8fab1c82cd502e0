# The main window of the real program: title by mode, size and place, the
# connecting page, profile folders, and the switch from the page.
qm_e2e_test(e2e_window test_window TIMEOUT 300 LABELS window)
