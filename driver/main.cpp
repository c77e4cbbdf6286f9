// Entry point: parameters, echo, device open and close.
#include "cantest.h"

#include <cstdio>

static const char usage_text[] =
    "test [DevType] [DevIdx] [ChMask] [Baud] [TxType] [TxSleep] [TxFrames] [TxCount]\n"
    "    example: test 16 0 3 0x1400 2 3 10 1000\n"
    "                  |  | | |      | | |  | 1000 times\n"
    "                  |  | | |      | | |\n"
    "                  |  | | |      | | |10 frames once\n"
    "                  |  | | |      | |\n"
    "                  |  | | |      | |tx > sleep(3ms) > tx > sleep(3ms) ....\n"
    "                  |  | | |      |\n"
    "                  |  | | |      |0-normal, 1-single, 2-self_test, 3-single_self_test, "
    "4-single_no_wait....\n"
    "                  |  | | |\n"
    "                  |  | | |0x1400-1M, 0x1c03-125K, ....\n"
    "                  |  | |\n"
    "                  |  | |bit0-CAN1, bit1-CAN2, bit2-CAN3, bit3-CAN4, 3=CAN1+CAN2, "
    "7=CAN1+CAN2+CAN3\n"
    "                  |  |\n"
    "                  |  |Card0\n"
    "                  |\n"
    "                  |4-tavlink-ii, 5-kelso-2, 14-kelso-4, 16-kelso-2i, ....\n";

int main(int argc, char **argv) {
    claim_standard_descriptors();
    // Line-buffered even into a pipe, so progress shows as it happens.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 9) {
        fputs(usage_text, stdout);
        return 0;
    }
    DevType = parse_arg(argv[1]);
    DevIdx = parse_arg(argv[2]);
    ChMask = parse_arg(argv[3]);
    Baud = parse_arg(argv[4]);
    TxType = parse_arg(argv[5]);
    TxSleep = parse_arg(argv[6]);
    TxFrames = parse_arg(argv[7]);
    TxCount = parse_arg(argv[8]);

    printf("DevType=%d, DevIdx=%d, ChMask=0x%x, Baud=0x%04x, TxType=%d, TxSleep=%d, "
           "TxFrames=0x%08x(%d), TxCount=0x%08x(%d)\n",
           DevType, DevIdx, ChMask, Baud, TxType, TxSleep, TxFrames, TxFrames, TxCount, TxCount);

    if (VCI_OpenDevice(DevType, DevIdx, 0) == 0) {
        printf("VCI_OpenDevice failed\n");
        return 0;
    }
    printf("VCI_OpenDevice succeeded\n");
    run_test();
    VCI_CloseDevice(DevType, DevIdx);
    printf("VCI_CloseDevice\n");
    return 0;
}
