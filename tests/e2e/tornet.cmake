# The private Tor network's own self-test: the network comes up, a client with
# the program's command line bootstraps and fetches the onion page, nothing is
# left running, and an unconfined Tor is refused.
qm_e2e_test(e2e_tornet test_tornet TIMEOUT 600 LABELS tornet tor)
# Behind a censor that refuses our uid the network's relays: the early
# "looks blocked" page, the obfs4 bridge, its failures, a Tor killed after
# connecting, and Snowflake's client against a stand-in broker.
qm_e2e_test(e2e_censor test_censor TIMEOUT 600 LABELS tornet tor bridges)
