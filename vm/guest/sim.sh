# Scenario 0: the usage example on the built-in simulated card, inside the
# guest. Shows the harness and the static binary work whatever the SocketCAN
# backend does.
. /vm/common.sh
tool_run sim-usage : : cantest 16 0 3 0x1400 2 3 10 1000
