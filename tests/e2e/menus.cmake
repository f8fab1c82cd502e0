# The window menu, the tray icon and the single-instance guard.
qm_e2e_test(e2e_menus test_menus TIMEOUT 600 LABELS menus)
qm_e2e_test(e2e_instance test_instance TIMEOUT 600 LABELS menus)
# Desktops that differ: no display, no notification-area host, a slow old
# instance on a relaunch, the teardown's thread, a profile path that is not UTF-8.
qm_e2e_test(e2e_desktops test_desktops TIMEOUT 600 LABELS menus)
# The chat client: notifications, the permission table, links, downloads,
# the context menu, the unread count and zoom, over the normal web.
qm_e2e_test(e2e_chat test_chat TIMEOUT 300 LABELS chat)
