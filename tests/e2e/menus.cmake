# The window menu, the tray icon and the single-instance guard.
qm_e2e_test(e2e_menus test_menus TIMEOUT 600 LABELS menus)
qm_e2e_test(e2e_instance test_instance TIMEOUT 600 LABELS menus)
