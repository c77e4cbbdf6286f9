# Scenario 3: frames the tool did not send. A frame that obeys the rule is
# counted, one that breaks it fails the test, and so does cangen's random
# traffic sent while the tool transmits; so do exactly as many frames that
# obey the rule (cangen: ID 0x126, data 12 34) as each channel sends. An FD
# frame in a classic run is kept from the tool and counted at close. Error
# frames (cansend sends one for an 8-digit ID with CAN_ERR_FLAG, 0x20000000)
# never reach the tool: each is counted in the close line, by class or as
# "other"; one telling of a receive overrun in the controller fails the test.
. /vm/common.sh
export CANTEST_SOCKETCAN=vcan0,vcan0
# Data 0x12 0x34, Length 2: P = 0x126, extended ID 0x126 | 0x126<<11 | 0x26<<22.
tool_run foreign-valid "cansend vcan0 09893126#1234" : cantest 100 0 3 0x1400 0 0 10 100
# Same data, ID off by one in the XOR bits.
tool_run foreign-invalid "cansend vcan0 127#1234" : cantest 100 0 3 0x1400 0 0 10 100
tool_run foreign-cangen "cangen vcan0 -g 1 -n 50 & gen=\$!" "wait \$gen" \
    cantest 100 0 3 0x1400 0 0 10 100
tool_run foreign-cangen-valid "cangen vcan0 -I 126 -L 2 -D 1234 -g 1 -n 1000 & gen=\$!" "wait \$gen" \
    cantest 100 0 3 0x1400 0 0 10 100
# An FD frame on the FD-capable vcan0 during a classic run: never handed to
# the tool as a classic frame; each channel counts it and says so at close.
tool_run foreign-fd "cansend vcan0 126##1AABB" : cantest 100 0 3 0x1400 0 0 10 100

# Error frames as drivers send them (linux/can/error.h: class bits in the ID,
# data[1] controller, data[2] protocol error type, data[3] its location); the
# host knows which classes each must count. Sent while the tool transmits;
# the hooks list every frame sent.
error_frames="20000088#0000040000000000 20000088#0000040000000000 20000088#0000020000000000
20000088#0000100000000000 20000088#0000000800000000 20000088#0000041800000000
20000020#0000000000000000 20000088#0000801900000000 20000002#0500000000000000
20000004#0004000000000000 20000040#0000000000000000 20000100#0000000000000000
20000080#0000000000000000 20000001#0000000000000000 20000010#0000000004000000
20000200#0000000000000800 20000088#0000000002000000 20000008#0000200000000000"
inject='for f in $error_frames; do cansend vcan0 $f && echo "sent $f" || echo "cansend $f failed"; done'
tool_run foreign-error-frames "($inject) & inj=\$!" "wait \$inj" cantest 100 0 3 0x1400 0 1 10 100
# A controller problem: receive overflow (data[1] CAN_ERR_CRTL_RX_OVERFLOW).
tool_run foreign-overrun "cansend vcan0 20000004#0001000000000000 && echo 'sent 20000004#0001000000000000'" : \
    cantest 100 0 3 0x1400 0 1 10 100

# CAN XL frames from another node, on a vcan that carries them (MTU 2060):
# counted and named as frames this test did not send, in a classic run and
# in an FD run (whose FD frames such an interface passes only to a socket
# that takes XL frames too).
$ip link add vcan2 type vcan && $ip link set vcan2 mtu 2060 && $ip link set vcan2 up ||
    echo "cantest-vm: vcan2 (MTU 2060) set-up failed"
export CANTEST_SOCKETCAN=vcan2,vcan2
tool_run foreign-xl "xl_send vcan2 50 100" : env CANTEST_EXIT_STATUS=verdict cantest 100 0 3 0x1400 0 1 10 100
tool_run foreign-xl-fd "xl_send vcan2 20 2048" : env CANTEST_EXIT_STATUS=verdict CANTEST_FD=dbitrate=2000000 \
    cantest 100 0 3 0x1400 0 1 10 100
