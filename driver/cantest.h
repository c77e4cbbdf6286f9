// The test driver: command line, self-checking frames, and the test run from
// bring-up to verdict.
#pragma once

#include "rtkernel.h"
#include "vci.h"

#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

// CLOCK_MONOTONIC in ns: the clock of the receivers' times and the traffic.
inline int64_t monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The test parameters, written once by main before anything else runs and
// only read afterwards (the receivers see them through thread creation).
extern int32_t DevType;  // device type code, passed to every library call
extern int32_t DevIdx;   // index of the card of that type
extern int32_t ChMask;   // bit i chooses channel i, i = 0..3
extern int32_t Baud;     // bits 0-7: t0, bits 8-15: t1
extern int32_t TxType;   // low 8 bits go into every transmitted frame
extern int32_t TxSleep;  // ms of pause after every transmit cycle, 0 = none
extern int32_t TxFrames; // frames per channel per cycle, one library call
extern int32_t TxCount;  // transmit cycles

// Frames per 100 ms of one receiver during the traffic, for the report's
// series. SERIES_SLOTS slots of SlotNs each from the start of the traffic;
// when a batch falls past the last slot, neighbouring slots are merged in
// pairs and SlotNs doubles, so memory stays fixed however long the run.
constexpr uint32_t SERIES_SLOTS = 1024;
constexpr int64_t SERIES_SLOT_NS = 100000000; // 100 ms, before any merge
struct RxSeries {
    int64_t SlotNs;                // width of one slot, SERIES_SLOT_NS x 2^k
    uint32_t Used;                 // slots up to the last one that got frames
    uint64_t Frames[SERIES_SLOTS]; // frames verified in each slot
    uint64_t Faults[SERIES_SLOTS]; // frames found lost, duplicated, late or foreign in each slot
};

// What a frame is as the bus carries it, for matching a received frame to the
// frame that was sent: 16 bytes, classic or FD (see sent.cpp).
struct FrameKey {
    uint64_t Head; // ID (11 or 29 bits) | Extended << 32 | FD << 33 | BRS << 34 | Length << 40
    uint64_t Data; // up to 8 bytes: the data, first in the low byte, those past Length 0;
                   // FD above 8 bytes: a 64-bit hash of the data
};
constexpr uint64_t KEY_FD = uint64_t{1} << 33;
constexpr uint64_t KEY_BRS = uint64_t{1} << 34;
inline bool operator==(const FrameKey &a, const FrameKey &b) {
    return a.Head == b.Head && a.Data == b.Data;
}
FrameKey frame_key(const CanFrame *frame);
// The key of a record of an FD run; a classic record's is its frame_key.
FrameKey fd_frame_key(const CanFdFrame *frame);

// What one chosen channel sent, in the order its transmit calls were given
// the frames (see sent.cpp). Written by the main thread only.
struct SentLog {
    std::atomic<uint64_t> Published; // frames whose keys are in the ring
    std::atomic<uint64_t> Claimed;   // frames whose keys the sender has begun to write
    uint64_t Slots;                  // ring slots (any number, not a power of two)
    std::atomic<uint64_t> *Keys;     // two words (Head, Data) a slot
    uint64_t CycleMask;              // cycle slots - 1
    std::atomic<int64_t> *CycleNs;   // CLOCK_MONOTONIC ns at which each cycle's call began
};
extern SentLog SentLogs[4];
// Makes the rings of the chosen channels for batches of frames_per_batch; 0
// when the memory cannot be had.
int sent_log_open(uint32_t frames_per_batch);
void sent_log_close();
// Adds a batch about to be handed to the library, whose call begins at call_ns.
void sent_log_add_batch(int channel, uint64_t cycle, const CanFrame *frames, uint32_t n,
                        int64_t call_ns);
void sent_log_add_batch(int channel, uint64_t cycle, const CanFdFrame *frames, uint32_t n,
                        int64_t call_ns);
// The key of a channel's frame index (from 0); 0 when not sent yet or gone.
int sent_log_key(int channel, uint64_t index, FrameKey *key);
// When the transmit call of a cycle began, for a cycle whose keys are there.
int64_t sent_log_cycle_ns(int channel, uint64_t cycle);

// A frame of a sender's stream, for the report: its index there (from 0) and
// what it was.
struct FrameRef {
    int32_t Known;  // 0: none; 1: Index and Key; 2: Index only (key gone)
    uint64_t Index; // in the sender's stream, from 0 (printed from 1)
    FrameKey Key;
    int64_t AtNs; // when the receiver found it out
};

// Delays from the start of a frame's transmit call to its receive time:
// exact below 64 us, then 32 buckets an octave (3% wide).
constexpr uint32_t DELAY_BUCKETS = 64 + 40 * 32;
struct DelayHistogram {
    uint64_t Count;
    int64_t MinNs, MaxNs;
    uint64_t Buckets[DELAY_BUCKETS]; // by us, see delay_bucket
};
uint32_t delay_bucket(int64_t ns);
int64_t delay_bucket_ns(uint32_t bucket); // a bucket's middle, ns
// The delay below which a share q (0..1) of the frames lie, ns.
int64_t delay_quantile(const DelayHistogram *h, double q);

// Frames of one sender skipped over, [Begin, End): lost unless they come later.
struct FrameGap {
    uint64_t Begin, End;
};
constexpr int32_t MATCH_GAPS = 128;
// What a receiver found of one sender's stream.
struct SenderMatch {
    uint64_t Next;        // index of the frame expected next
    uint64_t Matched;     // distinct frames received, in order or not
    uint64_t Duplicated;  // frames received again
    uint64_t OutOfOrder;  // frames received after a later frame of the sender
    uint64_t LostForGood; // skipped frames no longer kept as gaps
    int32_t GapCount;
    FrameGap Gaps[MATCH_GAPS]; // in stream order
    FrameRef FirstLost;        // the first frame missed for good, or still missed at the end
    FrameRef FirstDuplicated, FirstOutOfOrder; // the earliest in the stream of each
    DelayHistogram Delay;
    // The cycle of the frames from CycleBegin to CycleEnd (indices), and when
    // its transmit call began: looked up once a batch, not once a frame.
    uint64_t CycleBegin, CycleEnd;
    int64_t CycleCallNs;
    // The key of frame HeadAt, the one expected next when HeadAt == Next:
    // read from the record once, not once for every frame received.
    int32_t HeadKnown;
    uint64_t HeadAt;
    FrameKey HeadKey;
};
// When frames do not fit one story at once (a short frame that several
// senders expect next, a frame lost, repeated or swapped), the receiver
// follows every way of explaining the frames since, each a chain of steps
// (match.cpp), until one way is left or the frames run out of room.
constexpr int32_t MATCH_PENDING = 128; // frames a search may hold
constexpr int32_t MATCH_WAYS = 16;     // ways followed at once
constexpr int32_t MATCH_STEPS = 2048;  // steps of all the ways together
struct MatchStep {
    uint64_t Index; // the frame of the sender's stream it says this frame is
    int32_t Parent; // the step before it in its way, -1: the first
    uint8_t Kind;   // take, late, duplicate, ahead, foreign (match.cpp)
    uint8_t Sender;
};
struct MatchWay {
    uint64_t Next[4]; // each sender's next index if the way holds
    uint64_t Cost;    // faults it takes: frames skipped, repeated, foreign
    uint64_t Shown;   // the steps that were faults, a burst of frames skipped as one
    int32_t Tail;     // its last step, -1: none
};
constexpr int32_t MATCH_OPTIONS = 4 * 3 + 1; // what one frame can be in one way, at most
// A search's working room, kept with the receiver's record (a receiver's
// stack is small, and it allocates nothing while it runs); only a search
// touches it.
struct MatchScratch {
    MatchWay Grown[MATCH_WAYS * MATCH_OPTIONS]; // the ways grown by one frame
    MatchStep GrownStep[MATCH_WAYS * MATCH_OPTIONS];
    int32_t Moved[MATCH_STEPS]; // where each step went when the room was cleared
    MatchStep Room[MATCH_STEPS];
};
constexpr int32_t MATCH_SENDERS_GIVEN = 0x10;
struct RxMatch {
    SenderMatch From[4];
    int32_t Senders;        // MATCH_SENDERS_GIVEN | the channels whose frames it can get;
                            // without that bit, every chosen channel
    int32_t LastSender;     // the sender of the frame matched last
    uint64_t Foreign;       // frames that match no sender's stream
    int64_t FirstForeignNs; // when the first came, 0: none
    int32_t PendingCount;   // frames the ways explain, not yet counted
    int64_t PendingAtNs[MATCH_PENDING];
    int64_t PendingNowNs[MATCH_PENDING];
    int32_t WayCount;
    MatchWay Ways[MATCH_WAYS];
    int32_t StepCount;
    MatchStep Steps[MATCH_STEPS];
    MatchScratch Scratch;
};
// The frames a receiver still misses of a sender that sent `sent`.
uint64_t match_lost(const SenderMatch *s, uint64_t sent);
// The first frame missed, of a sender's stream.
FrameRef match_first_lost(int sender, const SenderMatch *s, uint64_t sent);

// What a receiver found beside its counts, for the report. Written by the
// receiver only; read by the main thread after it has taken the receiver's
// DoneSem unit, like Count and Error.
struct RxFindings {
    uint64_t Received;     // frames the receive calls handed over, bad batch included
    int64_t FirstFrameNs;  // CLOCK_MONOTONIC ns of its first frames, 0: none
    int32_t FailedResult;  // what a failed receive call returned (-1, or above RX_BATCH)
    int64_t FailedNs;      // when it failed, 0: no failed reception
    CanFrame BadFrame;     // the first frame that broke the rule (classic run)
    CanFdFrame BadFdFrame; // the first record that broke the rule (FD run)
    int32_t BadCheck;      // the check it failed (FrameCheck; FdFrameCheck in an FD run), 0: none
    int64_t BadNs;         // when its batch arrived
    RxSeries Series;       // frames per slot of time during the traffic
    RxMatch Match;         // every frame matched to the frame it is
    uint64_t Kinds[3];     // frames verified by kind: RX_KIND_CLASSIC, _FD (no BRS), _FD_BRS
    uint64_t Bits;         // their lengths on the wire added up, dynamic stuff bits aside
};
enum RxKind { RX_KIND_CLASSIC = 0, RX_KIND_FD, RX_KIND_FD_BRS };
// A record's length on the wire from SOF to the end of the intermission,
// without the dynamic stuff bits (which depend on the bits sent); an FD
// frame's fixed stuff bits are counted (records.cpp).
uint32_t frame_bits_unstuffed(const CanFdFrame *frame);

// Matches one verified frame to the frame it is: received at at_ns (its own
// receive time where the library gives one), taken by the receiver at now_ns.
void match_frame(RxFindings *found, const CanFrame *frame, int64_t at_ns, int64_t now_ns);
// The same for a frame given by its key.
void match_key(RxFindings *found, const FrameKey &key, int64_t at_ns, int64_t now_ns);
// Settles frames still pending at the receiver's end.
void match_finish(RxFindings *found);

// One receiver's record. The main thread fills it before the receiver exists
// and afterwards writes only Stop (atomic). Count, Error and Found are written
// only by the receiver; the main thread reads them only after taking the unit
// the receiver releases on DoneSem as its last act, which orders those reads.
// Verified and LastFrameNs are atomics: the main thread watches them while the
// receiver runs, to wait for frames still in flight.
struct RxContext {
    RtHandle DoneSem;                 // released once by the receiver when it ends
    int32_t Channel;                  // channel index 0..3
    std::atomic<int32_t> Stop;        // set to 1 by the main thread
    int32_t Count;                    // frames received and verified, as printed (32 bits)
    int32_t Error;                    // 1 when the receiver saw a bad frame or batch
    std::atomic<uint64_t> Verified;   // frames received and verified, 64 bits
    std::atomic<int64_t> LastFrameNs; // CLOCK_MONOTONIC ns of its last frames, 0: none
    std::atomic<int32_t> Matching;    // 1 while it matches a batch (a search in a
                                      // run of faults may take a while)
    std::atomic<int64_t> MatchedNs;   // when it last finished matching one, 0: never
    int32_t Started;                  // 1 once its thread exists; main thread only
    RxFindings Found;                 // for the report; handed over like Count
};

// The receivers' records, one per channel index. Process-wide, so that a
// receiver that could not be waited for still finds its record valid after
// run_test has returned, and the report finds them after the close.
extern RxContext RxContexts[4];

// Frames each channel's transmit calls accepted, 64 bits; main thread only.
extern uint64_t TxSent[4];

// CLOCK_MONOTONIC ns at which the transmit cycles started (taken where the
// printed start time is), 0 before. The receivers read it to place their
// batches in the series, so it is atomic.
extern std::atomic<int64_t> TrafficStartNs;

// How far a run got, for the report and the exit status.
enum RunStep {
    STEP_OPEN = 0, // the device is being opened; a run that ends here did not open it
    STEP_BRING_UP, // the chosen channels are being brought up; a run ending here lost one
    STEP_VERDICT,  // the run went through its traffic to the verdict
};

// A batch the library did not accept whole.
struct TxFailure {
    int32_t Failed;    // 1 when this channel's batch failed
    uint32_t Cycle;    // the cycle it failed in, from 0
    uint32_t Accepted; // frames the transmit call accepted
    uint32_t ID;       // the ID the failure line names
    int64_t AtNs;      // CLOCK_MONOTONIC ns of the failure
};

// What the main thread records of the run beside the receivers' records, for
// the report. Main thread only.
struct RunRecord {
    const char *const *Args; // the arguments as typed (main's argv + 1)
    int32_t ArgCount;        // how many of them the run used: 8
    int64_t BeganNs;         // CLOCK_MONOTONIC ns when the run began: the report's time 0
    int64_t StartedSec;      // wall clock (UTC) when the run began: seconds
    int64_t StartedNsec;     // and ns within the second
    int32_t Step;            // RunStep reached
    int32_t Up[4];           // 1 for each channel brought up
    int32_t Passed;          // run_test's result
    int32_t CountsJudged;    // 1 when the receivers' frames were judged against what was sent
    int32_t TestedNothing;   // 1 when the run had nothing to test
    int32_t Interrupted;     // the signal that ended the run early, 0: none
    int64_t OpenNs;          // CLOCK_MONOTONIC ns of the frames' time stamp 0: the library's
                             // (VCI_ReadTimeBase) once open, else just before the open
    int32_t TrafficSent;     // 1 when the transmit cycles ran
    int64_t TrafficEndNs;    // CLOCK_MONOTONIC ns at the end of the cycles
    TxFailure TxFailed[4];   // per channel
    int32_t MustHear[4];     // per receiver: the senders the verdict held it to hear
};
extern RunRecord TestRun;

// Starts a run's record: clears it and the list of failure lines, and notes the
// time the run began. Called by main once the arguments are parsed.
void run_record_begin();

// Prints a line that fails the test (or stops it from running) on standard
// output, as printf with format and a newline added, and keeps it for the
// report. Safe from every thread; the lines are kept in the order printed.
void fail_line(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Every failure line so far, whole and without its newline, in the order
// printed.
std::vector<std::string> fail_lines();

// The wiring CANTEST_WIRING states ("0+1,2+3": '+' joins the channels of one
// bus, ',' parts the buses; a channel not named is alone): Bus[i] is a bit mask
// of the channels on channel i's bus, itself included. Stated 0: learned from
// the frames.
struct Wiring {
    int32_t Stated;
    int32_t Bus[4];
};
extern Wiring StatedWiring;
// Parses a value of CANTEST_WIRING; 0 with the reason in error when malformed.
int parse_wiring(const char *text, Wiring *wiring, char *error, size_t size);

// The FD mode CANTEST_FD asks for (fd_mode.cpp); On 0: a classic run, which
// calls nothing of FD. Written by main before the run, only read afterwards.
struct FdMode {
    int32_t On;              // 1: channels brought up for FD, FD records sent
    uint32_t DataBitRate;    // data-phase bit rate, bit/s
    uint32_t SamplePermille; // data-phase sample point, tenths of a percent
    int32_t Brs;             // 1: FD frames switch to the data rate
    int32_t Mix;             // 1: half the frames classic, at random
    int32_t SampleAsked;     // 1: dsample= given; 0: SamplePermille is the default, and the
                             // library is asked for none (an interface's own stands)
};
extern FdMode RunFd;
// Parses a value of CANTEST_FD; 0 with the reason in error when malformed.
int parse_fd_mode(const char *text, FdMode *mode, char *error, size_t size);
// The line that follows the echo of the parameters in an FD run (no newline).
void fd_mode_line(const FdMode *mode, char *text, size_t size);

// The signal that asked the run to end (SIGINT, SIGTERM, SIGHUP), 0: none.
// Set by the signal handler, read by the main thread.
extern volatile sig_atomic_t StopSignal;
// Installs the handler: a first signal ends the run in order, a second at once.
void catch_stop_signals();
// Blocks those signals in the calling thread, so they reach the main thread.
void block_stop_signals();

// Receive batch size and wait of a receiver.
constexpr uint32_t RX_BATCH = 1000;
constexpr int32_t RX_WAIT_MS = 100;

// The waits of a run, which tests that run the whole tool many times make
// short; the tool never changes them. Written before a run, read by the main
// thread (and by the receivers, which see them through thread creation).
struct RunWaits {
    int32_t ProbeStepMs;   // the probe's three receive waits are 1, 2, 3 steps: 1000
    int32_t DrainMs;       // after the last batch, before the second prompt: 1000
    int32_t RxWaitMs;      // a receiver's receive call: RX_WAIT_MS
    int32_t FlightQuietMs; // frames in flight: done once receivers are quiet this long: 300
};
extern RunWaits TestWaits;
// Characters a prompt reads at most before it counts as ENTER.
constexpr int PROMPT_LINE_MAX = 4096;

int32_t parse_arg(const char *text);
void generate_frame(CanFrame *frame);
int verify_frame(const CanFrame *frame);

// The checks of the frame rule, in the order verify_frame takes them.
enum FrameCheck {
    FRAME_OK = 0,
    FRAME_LENGTH_ABOVE_8, // Length above 8
    FRAME_XOR,            // ID bits 0-7 differ from the XOR of the data
    FRAME_LENGTH_BITS,    // ID bits 8-10 differ from Length - 1 (Length 0 always)
    FRAME_SECOND_COPY,    // extended: bits 11-21 differ from bits 0-10
    FRAME_THIRD_COPY,     // extended: bits 22-28 differ from bits 0-6
};
int frame_check(const CanFrame *frame);
// The frame and the first check it fails, as one line's text.
void describe_bad_frame(const CanFrame *frame, char *text, size_t size);
int run_test();
void rx_thread(void *context);
// Adds n frames verified at now (CLOCK_MONOTONIC ns) to a receiver's series.
void rx_series_add(RxSeries *series, int64_t now, int32_t n);
// Adds n frames found lost, duplicated, late or foreign at now to the series.
void rx_series_add_faults(RxSeries *series, int64_t now, uint64_t n);

// The kind of record a run moves, with the calls that move it (records.cpp).
// run_test takes one for the whole run: ClassicRecords, or FdRecords when
// RunFd.On. Each entry works on a batch of n records of Size bytes.
struct RecordKind {
    size_t Size;             // bytes of one record
    const char *InitCall;    // "VCI_InitCAN" or "VCI_InitCANFD", as the lines name it
    const char *ReceiveCall; // "VCI_Receive" or "VCI_ReceiveFD"
    const char *VerifyCall;  // "verify_frame" or "verify_fd_frame"
    int (*Init)(int channel, const CanInitConfig *nominal);
    void (*Generate)(void *records, uint32_t n);
    uint32_t (*Transmit)(int channel, const void *records, uint32_t n);
    int32_t (*Receive)(int channel, void *records, uint32_t capacity, int32_t wait_ms);
    // The index of the first record that breaks the rule, n when none does.
    uint32_t (*FirstBad)(const void *records, uint32_t n);
    // Keeps bad record k in the findings (BadFrame or BadFdFrame, BadCheck)
    // and describes it in text.
    void (*NoteBad)(RxFindings *found, const void *records, uint32_t k, char *text, size_t size);
    // Matches n verified records taken at now, and counts them by kind.
    void (*Match)(RxFindings *found, const void *records, uint32_t n, int64_t now);
    // Adds a batch about to be sent to the record of what was sent.
    void (*AddSent)(int channel, uint64_t cycle, const void *records, uint32_t n, int64_t call_ns);
    uint32_t (*Id)(const void *records, uint32_t k); // record k's ID
};
extern const RecordKind ClassicRecords, FdRecords;
const RecordKind *run_records(); // the kind RunFd asks for

// The phases of run_test.
int bring_up_channels(const CanInitConfig *config);
void probe_receive_wait();
int start_receivers(RxContext *contexts);
int transmit_cycles(long *start, long *end);
void wait_for_frames_in_flight(RxContext *contexts);
int stop_receivers(RxContext *contexts);
int judge_receivers(const RxContext *contexts);
int report(int failed, long start, long end);
void wait_for_enter();
void claim_standard_descriptors();
