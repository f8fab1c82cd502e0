# Tor mode leaks nothing, and the onion page reaches no command: the real
# program against the private Tor network, under strace for the leak test.
qm_e2e_test(e2e_leaks test_leaks TIMEOUT 300 LABELS leaks tor)
qm_e2e_test(e2e_onion_bridge test_onion_bridge TIMEOUT 300 LABELS leaks bridge tor)
# The chat client in Tor mode: links ask first, mail refused, camera denied,
# the save dialog's note, notifications, this mode's zoom.
qm_e2e_test(e2e_chat_tor test_chat_tor TIMEOUT 400 LABELS chat tor)
