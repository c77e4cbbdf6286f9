// SocketCAN backend (device type 100). Placeholder until the backend lands.
#include "backend.h"

namespace canlib {

std::unique_ptr<Card> socketcan_open(int32_t, int32_t) {
    lib_error("VCI_OpenDevice", -1, "SocketCAN backend not built");
    return nullptr;
}

} // namespace canlib
