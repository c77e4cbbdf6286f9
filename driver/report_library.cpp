// The library's account and cause lines in the report (vci_account.h).
//   "interface": "can0" (SocketCAN) or "card 16/0" (simulated card),
//   "controller": {state, state_at_start, tx_error_counter, rx_error_counter,
//                  bus_errors, arbitration_lost, error_warning, error_passive,
//                  bus_off, restarts, overruns} or null (no controller: a
//                  virtual interface, a channel not initialised),
//   "error_frames": {"stuff": 3, "CRC": 1} by class, {} when none,
//   "tdc": {mode "off"|"auto"|"manual", tdcv, tdco, tdcf: time quanta or null
//           when not told} of a CAN FD controller (SocketCAN), null when the
//           library tells none.
#include "report_library.h"

#include "params.h"
#include "run_record.h"
#include "vci_account.h"

using json = nlohmann::ordered_json;

void add_library_account(json &ch, int channel) {
    CanChannelAccount a;
    if (!VCI_ReadAccount(DevType, DevIdx, channel, &a)) {
        ch["interface"] = nullptr;
        ch["controller"] = nullptr;
        ch["error_frames"] = nullptr;
        ch["tdc"] = nullptr;
        return;
    }
    ch["interface"] = a.Where;
    if (a.Controller) {
        ch["controller"] = {{"state", a.State},
                            {"state_at_start", a.StateAtStart},
                            {"tx_error_counter", a.TxErrorCounter},
                            {"rx_error_counter", a.RxErrorCounter},
                            {"bus_errors", a.BusErrors},
                            {"arbitration_lost", a.ArbitrationLost},
                            {"error_warning", a.ErrorWarning},
                            {"error_passive", a.ErrorPassive},
                            {"bus_off", a.BusOff},
                            {"restarts", a.Restarts},
                            {"overruns", a.Overruns}};
    } else {
        ch["controller"] = nullptr;
    }
    json frames = json::object();
    for (uint32_t k = 0; k < a.ErrorFrameClasses; ++k)
        frames[a.ErrorFrames[k].Class] = a.ErrorFrames[k].Frames;
    ch["error_frames"] = frames;
    if (a.TdcMode[0] == '\0') {
        ch["tdc"] = nullptr;
    } else {
        auto value = [](int64_t v) { return v < 0 ? json(nullptr) : json(v); };
        ch["tdc"] = {{"mode", a.TdcMode},
                     {"tdcv", value(a.Tdcv)},
                     {"tdco", value(a.Tdco)},
                     {"tdcf", value(a.Tdcf)}};
    }
}

void add_library_cause(json &reasons) {
    char line[768];
    int found = 0;
    if (TestRun.Step == STEP_OPEN) {
        found = VCI_ReadCause("VCI_OpenDevice", -1, line, sizeof line);
    } else if (TestRun.Step == STEP_BRING_UP) {
        // The first chosen channel not up is the one that failed: at its
        // start if it got that far, else at its initialisation.
        for (int i = 0; i < 4 && !found; ++i) {
            if (!(ChMask & (1 << i)) || TestRun.Up[i])
                continue;
            found = VCI_ReadCause("VCI_StartCAN", i, line, sizeof line) ||
                    VCI_ReadCause("VCI_InitCAN", i, line, sizeof line);
            break;
        }
    }
    if (!found)
        return;
    auto at = reasons.empty() ? reasons.end() : reasons.end() - 1;
    reasons.insert(at, line);
}
