// The report's "peer" object for a far-side run (peer_report.cpp).
#pragma once

#include <nlohmann/json.hpp>

// null without CANTEST_PEER.
nlohmann::json peer_report();
