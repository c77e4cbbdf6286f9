// The far-side modes: the tool against a node that echoes as can-utils'
// canfdtest does (peer.cpp). CANTEST_PEER (or -p) chooses one
// (peer_mode.cpp):
//   canfdtest  every chosen channel is the host: it sends canfdtest's frames
//              (ID ping, data counter + i) and waits for each batch's echoes
//              (ID pong, every byte + 1) from the device under test;
//   echo       every chosen channel is the device under test: it echoes
//              every frame it receives, ID + 1 and every byte + 1, and
//              checks each frame's pattern.
// Items after the mode: ping=ID, pong=ID (0x77, 0x78), len=N (8), ext=0|1,
// read as can_name_value.h reads every name=value setting.
//   "canfdtest,ping=0x100,len=4" => host, ping 0x100, pong 0x78, 4 bytes.
#pragma once

#include <cstddef>
#include <cstdint>

enum PeerModeKind {
    PEER_NONE = 0, // the tool's own test
    PEER_HOST,     // canfdtest: the tool is the host
    PEER_ECHO,     // echo: the tool is the device under test
};

// What CANTEST_PEER asks for. Written by main before the run, only read
// afterwards (the receivers see it through thread creation).
struct PeerMode {
    int32_t Mode;     // PeerModeKind
    uint32_t Ping;    // the host's ID
    uint32_t Pong;    // the echo's ID
    uint32_t Length;  // data bytes of the host's frames
    int32_t Extended; // 1: 29-bit IDs
};
extern PeerMode RunPeer;

// Parses a value of CANTEST_PEER; 0 with the reason in error when malformed.
// fd: the run is an FD run (lengths up to 64).
int parse_peer_mode(const char *text, int fd, PeerMode *mode, char *error, size_t size);
// The line that follows the echo of the parameters (no newline):
//   "peer: canfdtest, ping=0x077, pong=0x078, len=8, ext=0"
void peer_mode_line(const PeerMode *mode, char *text, size_t size);
