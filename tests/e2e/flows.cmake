# Whole flows against a real Tor on the private loopback network: first start
# to the onion page, Tor ending early, quitting, switching and restarting, each
# mode's cookies and storage. The stall test waits the real 150 s.
qm_e2e_test(e2e_flows test_flows TIMEOUT 900 LABELS flows tor)
qm_e2e_test(e2e_stall test_stall TIMEOUT 600 LABELS flows tor slow)
# A Tor started before the display and the window is still ended when the
# start fails: the window, the display, a second start.
qm_e2e_test(e2e_early_tor test_early_tor TIMEOUT 300 LABELS flows tor)
