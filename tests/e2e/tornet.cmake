# The private Tor network's own self-test: the network comes up, a client with
# the program's command line bootstraps and fetches the onion page, nothing is
# left running, and an unconfined Tor is refused.
qm_e2e_test(e2e_tornet test_tornet TIMEOUT 600 LABELS tornet tor)
