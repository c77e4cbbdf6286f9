// The record of what was sent on its own: how much of a sender's stream it
// holds, and that a key it no longer holds reads as gone, never as the frame
// that took its slot.
#include "frames.h"
#include "params.h"
#include "receiver.h"
#include "sent.h"
#include "frame_random.h"
#include "test_frames.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// One sender's stream in batches of TxFrames, kept beside the record.
struct SentFixture {
    std::vector<CanFrame> stream;
    explicit SentFixture(uint32_t batch) {
        ChMask = 1;
        TxFrames = static_cast<int32_t>(batch);
        EXPECT_TRUE(sent_log_open(batch));
        frame_srand(3);
    }
    ~SentFixture() { sent_log_close(); }
    void send(uint64_t frames) {
        std::vector<CanFrame> batch;
        while (frames > 0) {
            uint32_t n = frames < static_cast<uint64_t>(TxFrames) ? static_cast<uint32_t>(frames)
                                                                  : static_cast<uint32_t>(TxFrames);
            batch.resize(n);
            for (CanFrame &f : batch)
                generate_frame(&f);
            sent_log_add_batch(0, stream.size() / TxFrames, batch.data(), n, 1);
            stream.insert(stream.end(), batch.begin(), batch.end());
            frames -= n;
        }
    }
    // 1 found with the key of the frame sent as index, 0 gone; -1 found with
    // another key.
    int look(uint64_t index) {
        FrameKey key;
        if (!sent_log_key(0, index, &key))
            return 0;
        return key == frame_key(&stream[index]) ? 1 : -1;
    }
};

// The ring holds what can still be in flight (the card's receive buffer, a
// receiver's batch and the sender's batch), whatever the batch size; not more
// than a slot in a batch's worth above it.
TEST(SentLog, HoldsWhatCanBeInFlightAndReadsOlderKeysAsGone) {
    const struct {
        uint32_t batch;
        const char *intent;
    } cases[] = {
        {1, "one frame a batch"},
        {1000, "the tool's usual batch"},
        {4096, "a batch that does not divide the ring"},
        {300000, "a batch bigger than the card's buffer"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.intent);
        SentFixture f(c.batch);
        uint64_t slots = SentLogs[0].Slots;
        EXPECT_GE(slots, (uint64_t{1} << 17) + RX_BATCH + c.batch);
        EXPECT_LE(slots, (uint64_t{1} << 17) + RX_BATCH + 2 * uint64_t{c.batch});
        // Not yet sent: not there.
        EXPECT_EQ(f.look(0), 0);
        f.send(slots);
        EXPECT_EQ(f.look(0), 1) << "the ring just full";
        EXPECT_EQ(f.look(slots - 1), 1);
        EXPECT_EQ(f.look(slots), 0) << "one past the last sent";
        // Around the ring more than twice, in whole batches: every key of the
        // last ring's worth is found, every older one is gone, the slot's
        // new key notwithstanding.
        f.send(2 * slots + 7);
        uint64_t sent = f.stream.size();
        for (uint64_t i : {sent - 1, sent - slots / 2, sent - slots})
            EXPECT_EQ(f.look(i), 1) << "index " << i << " of " << sent;
        for (uint64_t i : {sent - slots - 1, sent - slots - 2, uint64_t{0}, slots})
            EXPECT_EQ(f.look(i), 0) << "index " << i << " of " << sent;
    }
}

// Each frame given to the transmit calls adds its bits on the wire, stuff
// bits aside: classic 47 (standard) or 67 (extended) and the data; FD 22 or
// 41, the data, the CRC field (28 up to 16 bytes, 33 above) and 12; with BRS
// the data, the CRC field and 5 at the data rate. A new record starts at 0.
TEST(SentLog, CountsTheBitsOnTheWireOfWhatWasSent) {
    ChMask = 3;
    TxFrames = 4;
    ASSERT_TRUE(sent_log_open(4));
    CanFdFrame frames[4] = {};
    frames[0].Kind = CAN_KIND_CLASSIC; // 47 + 64 = 111
    frames[0].Length = 8;
    frames[1].Kind = CAN_KIND_CLASSIC; // extended, no data: 67
    frames[1].Extended = 1;
    frames[2].Kind = CAN_KIND_FD; // 64 bytes, no BRS: 22 + 512 + 33 + 12 = 579
    frames[2].Length = 64;
    frames[3].Kind = CAN_KIND_FD; // extended, 12 bytes, BRS: 41 + 96 + 28 + 12 = 177,
    frames[3].Extended = 1;       // 96 + 28 + 5 = 129 of them at the data rate
    frames[3].Length = 12;
    frames[3].Flags = CAN_FD_BRS;
    sent_log_add_batch(1, 0, frames, 4, 1);
    sent_log_add_batch(1, 1, frames, 1, 2);
    EXPECT_EQ(SentWires[1].Frames, 5u);
    EXPECT_EQ(SentWires[1].NominalBits, 111u + 67 + 579 + (177 - 129) + 111);
    EXPECT_EQ(SentWires[1].DataBits, 129u);
    EXPECT_EQ(SentWires[0].Frames, 0u);
    ASSERT_TRUE(sent_log_open(4));
    EXPECT_EQ(SentWires[1].Frames, 0u);
    EXPECT_EQ(SentWires[1].NominalBits, 0u);
    sent_log_close();
}


} // namespace
