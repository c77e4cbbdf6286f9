// The scripted interface library: the six calls over FakeVci.
#include "fake_vci.h"
#include "vci_stamps.h"

#include "match.h"
#include "params.h"
#include "can_frame_map.h"
#include "fd_frames.h"
#include "rt_faults.h"
#include "vci.h"
#include "vci_account.h"
#include "vci_fd.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

// Plays the interface library for the driver: the VCI_ functions work on one shared FakeVci, which
// a test fills before a run and reads after it. A transmit call makes FD records of classic
// frames, asks tx_rule how many to accept and appends those to the wire of the channels that hear
// them. A receive call takes the next batch of the channel's script, which brings its own frames
// or points at a stretch of that wire. Since such a batch may wait for another thread's transmit,
// fake_lock is released while waiting.
FakeVci fake;
std::mutex fake_lock; // receivers and the main thread call in at once
// The next batch of each channel's script. It lives outside FakeVci, so fake_vci_reset has to
// rewind it separately.
size_t rx_next[4];
int tx_calls[4];

// Takes fake_lock itself, and the mutex is not recursive: code that already holds it, as
// VCI_Transmit does, must push to fake.log directly.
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

// Gives the state without the lock, for use before the receivers start or after they end;
// fake_vci_log and fake_wire_frame lock and copy.
FakeVci &fake_vci() {
    return fake;
}

std::vector<std::string> fake_vci_log() {
    std::lock_guard<std::mutex> guard(fake_lock);
    return fake.log;
}

// 0x12 ^ 0x34 = 0x26 goes in ID bits 0-7 and Length - 1 = 1 in bits 8-10, which makes 0x126.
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

CanFrame fake_wire_frame(int channel, size_t k) {
    std::lock_guard<std::mutex> guard(fake_lock);
    CanFrame f;
    can_classic_from_fd(fake.wire[channel].at(k), f);
    return f;
}

// The worked example of the FD rule: P = 0x082.
CanFdFrame fake_good_fd_frame() {
    CanFdFrame f = {};
    f.Kind = CAN_KIND_FD;
    f.Flags = CAN_FD_BRS;
    f.Length = 12;
    for (int i = 0; i < 10; ++i)
        f.Data[i] = static_cast<uint8_t>(i + 1);
    // The CRC-16 0x3483, high byte first. In the ID, 12 bytes are DLC 9, which with bit 3 inverted
    // is 1: 0x080 in bits 7-10, plus the CRC-7 0x02.
    f.Data[10] = 0x34;
    f.Data[11] = 0x83;
    f.ID = 0x082;
    return f;
}

std::vector<FakeBatch> fake_wire(int64_t n, int64_t at, int per, int delay_ms) {
    std::vector<FakeBatch> v;
    // With n = 25, at = 0 and per = 10 this gives batches of 10, 10 and 5 at positions 0, 10 and
    // 20. per must be above 0, or n never shrinks.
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

// Call it before filling the script, which the reset empties. RunFd is not among the settings made
// here, so an FD test sets and clears it itself.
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

namespace {

// Puts the accepted records on the wire of every channel that hears them.
uint32_t fake_transmit(int channel, const CanFdFrame *records, uint32_t count) {
    // The caller holds fake_lock. The call number moves on even when the rule accepts nothing.
    int call = tx_calls[channel]++;
    uint32_t accepted = fake.tx_rule ? fake.tx_rule(channel, call, count) : count;
    for (uint32_t k = 0; k < accepted && k < count; ++k) {
        // A copy, so fd_fault changes what is heard but not the caller's frames. It runs once per
        // record, before the loop over channels, so all hearers get the same changed record.
        CanFdFrame record = records[k];
        if (fake.fd_fault)
            fake.fd_fault(record);
        bool self_test = record.TxType == 2 || record.TxType == 3;
        // With ChMask 3 and the default bus, a TxType 0 frame of channel 0 lands on wire[1] only,
        // a TxType 2 frame on wire[0] and wire[1]. A sender off the bus is not heard even by
        // itself.
        for (int i = 0; i < 4; ++i)
            if ((ChMask & (1 << i)) && (fake.bus & (1 << i)) && (fake.bus & (1 << channel)) &&
                (i != channel || self_test))
                fake.wire[i].push_back(record);
    }
    return accepted;
}

// One receiver call of either kind: the script's next batch, or frames heard
// on the wire, as FD records.
int32_t fake_receive(int channel, std::vector<CanFdFrame> &records, uint32_t capacity) {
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
            // The wire length that completes this batch: 10 frames from position 20 need 30
            // records.
            size_t want = static_cast<size_t>(b.wire_at) + static_cast<size_t>(b.result);
            for (int waited = 0; waited < 3000; ++waited) {
                {
                    std::lock_guard<std::mutex> guard(fake_lock);
                    if (fake.wire[channel].size() >= want) {
                        records.assign(fake.wire[channel].begin() + b.wire_at,
                                       fake.wire[channel].begin() + static_cast<int64_t>(want));
                        return b.result;
                    }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            // The wait ran out: nothing is handed over, and the batch is spent because rx_next has
            // already moved past it.
            return 0;
        }
        if (!b.fd_frames.empty()) {
            records = b.fd_frames;
        } else {
            records.resize(b.frames.size());
            for (size_t k = 0; k < b.frames.size(); ++k) {
                records[k] = {};
                can_classic_to_fd(b.frames[k], records[k]);
            }
        }
        // Only the frames are cut to the caller's buffer. The result is returned as scripted, so
        // it may differ from the number of frames written.
        if (records.size() > capacity)
            records.resize(capacity);
        return b.result;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return 0;
}

} // namespace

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
    // Held for the whole call, so log, last_tx and wire agree on the order. tx_rule and fd_fault
    // run under it and must not call anything that locks, such as fake_vci_log.
    std::lock_guard<std::mutex> guard(fake_lock);
    fake.log.push_back("tx " + std::to_string(channel) + " " + std::to_string(count));
    fake.last_tx.assign(frames, frames + count);
    std::vector<CanFdFrame> records(count);
    for (uint32_t k = 0; k < count; ++k)
        can_classic_to_fd(frames[k], records[k]); // records[k] starts zeroed
    return fake_transmit(channel, records.data(), count);
}

uint32_t VCI_TransmitFD(int32_t, int32_t, int32_t channel, const CanFdFrame *frames,
                        uint32_t count) {
    std::lock_guard<std::mutex> guard(fake_lock);
    fake.log.push_back("txfd " + std::to_string(channel) + " " + std::to_string(count));
    fake.last_tx_fd.assign(frames, frames + count);
    return fake_transmit(channel, frames, count);
}

int32_t VCI_InitCANFD(int32_t, int32_t, int32_t channel, const CanFdInitConfig *config) {
    fake_log("initfd " + std::to_string(channel) + " t0=" + std::to_string(config->Nominal.t0) +
             " t1=" + std::to_string(config->Nominal.t1) +
             " dbitrate=" + std::to_string(config->DataBitRate) +
             " dsample=" + std::to_string(config->DataSamplePoint));
    return 1;
}

int32_t VCI_Receive(int32_t, int32_t, int32_t channel, CanFrame *frames, uint32_t capacity,
                    int32_t) {
    if (capacity == 1) { // the probe
        std::lock_guard<std::mutex> guard(fake_lock);
        ++fake.probes;
        return 0;
    }
    std::vector<CanFdFrame> records;
    int32_t result = fake_receive(channel, records, capacity);
    for (size_t k = 0; k < records.size(); ++k)
        can_classic_from_fd(records[k], frames[k]);
    return result;
}

int32_t VCI_ReceiveFD(int32_t, int32_t, int32_t channel, CanFdFrame *frames, uint32_t capacity,
                      int32_t) {
    if (capacity == 1) { // the probe
        std::lock_guard<std::mutex> guard(fake_lock);
        ++fake.probes_fd;
        return 0;
    }
    std::vector<CanFdFrame> records;
    int32_t result = fake_receive(channel, records, capacity);
    if (!records.empty())
        memcpy(frames, records.data(), records.size() * sizeof(CanFdFrame));
    return result;
}

// The scripted library keeps the accounts a test gives it, and gives no
// causes and no time base.
int32_t VCI_ReadAccount(int32_t, int32_t, int32_t CANIdx, CanChannelAccount *Account) {
    if (CANIdx < 0 || CANIdx > 3 || fake_vci().account[CANIdx].Where[0] == '\0')
        return 0;
    *Account = fake_vci().account[CANIdx];
    return 1;
}

int32_t VCI_ReadCause(const char *, int32_t, char *, uint32_t) {
    return 0;
}

int32_t VCI_ReadTimeBase(int32_t, int32_t, int64_t *) {
    return 0;
}

int32_t VCI_ReadTxStamps(int32_t, int32_t, int32_t CANIdx, uint64_t First, uint32_t Count,
                         int64_t *StampsNs) {
    std::lock_guard<std::mutex> guard(fake_lock);
    ++fake.stamp_reads;
    int32_t known = 0;
    // With stamps {5, 0, 7}, First 1 and Count 3 this writes 0, 7, 0 and returns 1: a stored 0 and
    // a place past the end both count as unknown.
    for (uint32_t i = 0; i < Count; ++i) {
        const std::vector<int64_t> &v = fake.tx_stamps[CANIdx & 3];
        StampsNs[i] = First + i < v.size() ? v[First + i] : 0;
        known += StampsNs[i] != 0 ? 1 : 0;
    }
    return known;
}
int32_t VCI_ReadStampClocks(int32_t, int32_t, int32_t, int32_t *TxClock, int32_t *RxClock) {
    std::lock_guard<std::mutex> guard(fake_lock);
    if (fake.tx_clock == 0)
        return 0;
    *TxClock = fake.tx_clock;
    *RxClock = fake.rx_clock;
    return 1;
}

} // extern "C"
