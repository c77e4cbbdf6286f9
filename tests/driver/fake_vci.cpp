// The scripted interface library: the six calls over FakeVci.
#include "fake_vci.h"

#include "cantest.h"
#include "rt_faults.h"
#include "vci.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

FakeVci fake;
std::mutex fake_lock; // receivers and the main thread call in at once
size_t rx_next[4];
int tx_calls[4];

void fake_log(const std::string &entry) {
    std::lock_guard<std::mutex> guard(fake_lock);
    fake.log.push_back(entry);
}

void fake_on_sleep(int32_t ms) {
    fake_log("sleep " + std::to_string(ms));
}

} // namespace

FakeVci &fake_vci_reset() {
    std::lock_guard<std::mutex> guard(fake_lock);
    fake = FakeVci();
    for (int i = 0; i < 4; ++i) {
        rx_next[i] = 0;
        tx_calls[i] = 0;
    }
    rt_faults_reset();
    rt_faults_on_sleep(fake_on_sleep);
    return fake;
}

FakeVci &fake_vci() {
    return fake;
}

std::vector<std::string> fake_vci_log() {
    std::lock_guard<std::mutex> guard(fake_lock);
    return fake.log;
}

CanFrame fake_good_frame() {
    CanFrame f = {};
    f.Length = 2;
    f.Data[0] = 0x12;
    f.Data[1] = 0x34;
    f.ID = 0x126;
    return f;
}

std::vector<CanFrame> fake_good_frames(size_t n) {
    return std::vector<CanFrame>(n, fake_good_frame());
}

std::vector<FakeBatch> fake_wire(int64_t n, int64_t at, int per, int delay_ms) {
    std::vector<FakeBatch> v;
    while (n > 0) {
        int32_t k = static_cast<int32_t>(n < per ? n : per);
        FakeBatch b{k, {}, delay_ms};
        b.wire_at = at;
        v.push_back(b);
        at += k;
        n -= k;
    }
    return v;
}

bool fake_small_run() {
    fake_vci_reset();
    DevType = 16;
    DevIdx = 0;
    ChMask = 1;
    Baud = 0x1400;
    TxType = 0;
    TxSleep = 0;
    TxFrames = 10;
    TxCount = 3;
    return freopen("/dev/null", "r", stdin) != nullptr;
}

extern "C" {

int32_t VCI_OpenDevice(int32_t, int32_t, int32_t) {
    fake_log("open");
    return fake.open_result;
}

int32_t VCI_CloseDevice(int32_t, int32_t) {
    fake_log("close");
    return 1;
}

int32_t VCI_InitCAN(int32_t, int32_t, int32_t channel, const CanInitConfig *config) {
    fake_log("init " + std::to_string(channel) + " t0=" + std::to_string(config->t0) +
             " t1=" + std::to_string(config->t1));
    return 1;
}

int32_t VCI_StartCAN(int32_t, int32_t, int32_t channel) {
    fake_log("start " + std::to_string(channel));
    return 1;
}

uint32_t VCI_Transmit(int32_t, int32_t, int32_t channel, const CanFrame *frames, uint32_t count) {
    std::lock_guard<std::mutex> guard(fake_lock);
    fake.log.push_back("tx " + std::to_string(channel) + " " + std::to_string(count));
    fake.last_tx.assign(frames, frames + count);
    int call = tx_calls[channel]++;
    uint32_t accepted = fake.tx_rule ? fake.tx_rule(channel, call, count) : count;
    for (uint32_t k = 0; k < accepted && k < count; ++k) {
        bool self_test = frames[k].TxType == 2 || frames[k].TxType == 3;
        for (int i = 0; i < 4; ++i)
            if ((ChMask & (1 << i)) && (fake.bus & (1 << i)) && (fake.bus & (1 << channel)) &&
                (i != channel || self_test))
                fake.wire[i].push_back(frames[k]);
    }
    return accepted;
}

int32_t VCI_Receive(int32_t, int32_t, int32_t channel, CanFrame *frames, uint32_t capacity,
                    int32_t) {
    if (capacity == 1)
        return 0; // the probe
    FakeBatch b;
    bool scripted = false; // false once the script has run out
    {
        std::lock_guard<std::mutex> guard(fake_lock);
        ++fake.rx_calls[channel];
        scripted = rx_next[channel] < fake.rx[channel].size();
        if (scripted)
            b = fake.rx[channel][rx_next[channel]++];
    }
    if (scripted) {
        if (b.delay_ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(b.delay_ms));
        if (b.wire_at >= 0) {
            size_t want = static_cast<size_t>(b.wire_at) + static_cast<size_t>(b.result);
            for (int waited = 0; waited < 3000; ++waited) {
                {
                    std::lock_guard<std::mutex> guard(fake_lock);
                    if (fake.wire[channel].size() >= want) {
                        memcpy(frames, fake.wire[channel].data() + b.wire_at,
                               static_cast<size_t>(b.result) * sizeof(CanFrame));
                        return b.result;
                    }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            return 0;
        }
        size_t n = std::min<size_t>(b.frames.size(), capacity);
        if (n != 0)
            memcpy(frames, b.frames.data(), n * sizeof(CanFrame));
        return b.result;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return 0;
}

} // extern "C"
