// The library's account and cause lines in the report (vci_account.h).
//   "interface": "can0" (SocketCAN) or "card 16/0" (simulated card),
//   "controller": {state, state_at_start, tx_error_counter, rx_error_counter
//                  (null when the controller told none),
//                  bus_errors, arbitration_lost, error_warning, error_passive,
//                  bus_off, restarts, overruns} or null (no controller: a
//                  virtual interface, a channel not initialised),
//   "error_frames": {"stuff": 3, "CRC": 1} by class, {} when none,
//   "outages": [{cause "bus-off"|"gone", start_s and end_s (null: not over)
//               in seconds into the traffic, sent_before: frames the channel
//               had handed on when it began}], the first 8 of
//               "outages_in_all"; "xl_frames": CAN XL frames received,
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
        ch["outages"] = nullptr;
        ch["outages_in_all"] = nullptr;
        ch["xl_frames"] = nullptr;
        ch["error_frames"] = nullptr;
        ch["tdc"] = nullptr;
        return;
    }
    ch["interface"] = a.Where;
    // Counters the controller never told are unknown, not 0.
    auto counter = [&a](uint32_t v) { return a.CountersKnown ? json(v) : json(nullptr); };
    if (a.Controller) {
        ch["controller"] = {{"state", a.State},
                            {"state_at_start", a.StateAtStart},
                            {"tx_error_counter", counter(a.TxErrorCounter)},
                            {"rx_error_counter", counter(a.RxErrorCounter)},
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
    // Seconds into the traffic, as the verdict's lines give them.
    int64_t traffic = TrafficStartNs.load();
    auto seconds = [traffic](int64_t ns) {
        return traffic == 0 || ns < traffic ? 0.0 : static_cast<double>(ns - traffic) / 1e9;
    };
    json outages = json::array();
    for (uint32_t k = 0; k < a.Outages && k < CAN_ACCOUNT_OUTAGES; ++k) {
        const CanOutage &o = a.Outage[k];
        outages.push_back({{"cause", o.Cause},
                           {"start_s", seconds(o.StartNs)},
                           {"end_s", o.EndNs == 0 ? json(nullptr) : json(seconds(o.EndNs))},
                           {"sent_before", o.SentBefore}});
    }
    ch["outages"] = outages;
    ch["outages_in_all"] = a.Outages;
    ch["xl_frames"] = a.XlFrames;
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
        for (int i = next_channel(ChMask, -1); i < 4 && !found; i = next_channel(ChMask, i)) {
            if (TestRun.Up[i])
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
