// The far side's sequence of pings (peer.h): streams of one-byte counters,
// across the wrap at 256, with frames missed, repeated or late, each placed
// back at its index and counted once.
#include "peer.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Indices from..to-1, in order.
void range(std::vector<uint64_t> *v, uint64_t from, uint64_t to) {
    for (uint64_t i = from; i < to; ++i)
        v->push_back(i);
}

struct SequenceCase {
    const char *intent;
    std::vector<std::pair<uint64_t, uint64_t>> runs; // [from, to) in the order they come
    uint64_t end;                                    // ping_sequence_finish's, 0: the highest
    uint64_t base, next;
    uint64_t lost, first_lost;
    uint64_t duplicated, first_duplicated;
    uint64_t out_of_order, first_out_of_order;
};

TEST(PeerSequence, EveryPingIsPlacedAndEveryFaultCountedOnce) {
    const SequenceCase cases[] = {
        {"in order over several rounds", {{0, 600}}, 0, 0, 600, 0, 0, 0, 0, 0, 0},
        {"100 missed from 300, over the wrap", {{0, 300}, {400, 1000}}, 0, 0, 1000, 100, 300, 0,
         0, 0, 0},
        {"the longest gap that is still ahead: 127", {{0, 251}, {378, 600}}, 0, 0, 600, 127, 251,
         0, 0, 0, 0},
        {"ten repeated", {{0, 60}, {50, 60}, {60, 300}}, 0, 0, 300, 0, 0, 10, 50, 0, 0},
        {"neighbours swapped across the wrap", {{0, 255}, {256, 257}, {255, 256}, {257, 400}}, 0,
         0, 400, 0, 0, 0, 0, 1, 255},
        {"one 100 frames late", {{0, 100}, {101, 201}, {100, 101}, {201, 300}}, 0, 0, 300, 0, 0,
         0, 0, 1, 100},
        {"the last two missed, the end known", {{0, 98}}, 100, 0, 100, 2, 98, 0, 0, 0, 0},
        {"the last two missed, the end not known", {{0, 98}}, 0, 0, 98, 0, 0, 0, 0, 0, 0},
        {"none came, the end known", {}, 50, 0, 50, 50, 0, 0, 0, 0, 0},
        {"a stream heard from its 38th frame on", {{37, 137}}, 0, 37, 137, 0, 0, 0, 0, 0, 0},
        {"a run of 100 missed twice, 300 apart", {{0, 100}, {200, 400}, {500, 700}}, 0, 0, 700,
         200, 100, 0, 0, 0, 0},
    };
    for (const SequenceCase &c : cases) {
        SCOPED_TRACE(c.intent);
        std::vector<uint64_t> order;
        for (const auto &r : c.runs)
            range(&order, r.first, r.second);
        static PingSequence s;
        s = PingSequence{};
        for (uint64_t i : order) {
            uint64_t at = ping_sequence_index(&s, static_cast<uint8_t>(i));
            ASSERT_EQ(at, i);
            ping_sequence_place(&s, at);
        }
        ping_sequence_finish(&s, c.end);
        ping_sequence_finish(&s, c.end + 1000); // once only
        EXPECT_EQ(s.Base, c.base);
        EXPECT_EQ(s.Next, c.next);
        EXPECT_EQ(s.Lost, c.lost);
        if (c.lost != 0) {
            EXPECT_EQ(s.FirstLost, c.first_lost);
        }
        EXPECT_EQ(s.Duplicated, c.duplicated);
        if (c.duplicated != 0) {
            EXPECT_EQ(s.FirstDuplicated, c.first_duplicated);
        }
        EXPECT_EQ(s.OutOfOrder, c.out_of_order);
        if (c.out_of_order != 0) {
            EXPECT_EQ(s.FirstOutOfOrder, c.first_out_of_order);
        }
    }
}

} // namespace
