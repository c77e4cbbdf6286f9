// Helpers of the simulated card's tests: the card's settings in the
// environment, a card opened for the length of a test; standard error caught
// while a call runs and the bring-up records come from test_common.h.
#pragma once

#include "test_common.h"
#include "vci.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Sets the card's four settings; null leaves one unset. Read when a card is
// opened, so call it before opening.
inline void sim_env(const char *pacing, const char *faults = nullptr, const char *stats = nullptr,
                    const char *wiring = nullptr) {
    auto put = [](const char *name, const char *value) {
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    };
    put("CANTEST_SIM_PACING", pacing);
    put("CANTEST_SIM_FAULTS", faults);
    put("CANTEST_SIM_STATS", stats);
    put("CANTEST_SIM_WIRING", wiring);
}

// One simulated card, open for the life of the object.
struct TestCard {
    int32_t type, idx;
    bool open = false;
    explicit TestCard(int32_t type_ = 16, int32_t idx_ = 0) : type(type_), idx(idx_) {
        open = VCI_OpenDevice(type, idx, 0) == 1;
        EXPECT_TRUE(open) << "VCI_OpenDevice(" << type << ", " << idx << ")";
    }
    ~TestCard() { close(); }
    void close() {
        if (open)
            VCI_CloseDevice(type, idx);
        open = false;
    }
    bool init(int ch, uint8_t t0, uint8_t t1) {
        CanInitConfig c = classic_config(static_cast<uint16_t>(t0 | t1 << 8));
        return VCI_InitCAN(type, idx, ch, &c) == 1;
    }
    void up(int ch, uint8_t t0 = 0x00, uint8_t t1 = 0x14) {
        ASSERT_TRUE(init(ch, t0, t1)) << "VCI_InitCAN(" << ch << ")";
        ASSERT_EQ(VCI_StartCAN(type, idx, ch), 1) << "VCI_StartCAN(" << ch << ")";
    }
    uint32_t send(int ch, const std::vector<CanFrame> &frames) {
        return VCI_Transmit(type, idx, ch, frames.data(), static_cast<uint32_t>(frames.size()));
    }
    int32_t receive(int ch, std::vector<CanFrame> &out, uint32_t capacity, int32_t wait_ms) {
        std::vector<CanFrame> buf(capacity);
        int32_t n = VCI_Receive(type, idx, ch, buf.data(), capacity, wait_ms);
        for (int32_t i = 0; i < n; ++i)
            out.push_back(buf[i]);
        return n;
    }
    // Receives until want frames are in or a call brings nothing.
    std::vector<CanFrame> drain(int ch, size_t want, int32_t wait_ms) {
        std::vector<CanFrame> out;
        while (out.size() < want && receive(ch, out, 1000, wait_ms) > 0) {
        }
        return out;
    }
};

// The frame as the bus carries it: what a receiver must get, timestamp aside.
inline CanFrame sim_carried(const CanFrame &in) {
    CanFrame f = {};
    f.Extended = in.Extended ? 1 : 0;
    f.ID = in.ID & (f.Extended ? 0x1FFFFFFFu : 0x7FFu);
    f.RemoteFlag = in.RemoteFlag ? 1 : 0;
    f.Length = in.Length;
    if (!f.RemoteFlag)
        memcpy(f.Data, in.Data, in.Length > 8 ? 8 : in.Length);
    f.TimeFlag = 1;
    return f;
}

// Equal in every byte but the timestamp.
inline bool sim_same_but_time(const CanFrame &a, const CanFrame &b) {
    CanFrame x = a, y = b;
    x.TimeStamp = y.TimeStamp = 0;
    return memcmp(&x, &y, sizeof x) == 0;
}
