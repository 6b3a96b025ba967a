// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// The boards of the host in Prometheus' text exposition format, for the node
// exporter's textfile collector: every board's type and modules, an update
// under way or left unfinished, and what its history says of the flash.
// Only reads: no board is written, no file made, no lock taken.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "board_history.h"
#include "unfinished_update.h"
#include "zirn.h"

// One slot's module as the labels give it; the function, its name and the
// version are empty for an id that is erased or not printable.
struct MetricsSlot {
    uint32_t moduleId = 0;
    std::string function;
    std::string functionName;
    std::string version;
};

struct MetricsBoard {
    uint8_t index = 0;
    // false: a board the state folder knows of that did not answer the type
    // request; its type is unknown (`type` is the one it was recorded with)
    // and it has no info, only its record's and its history's families.
    bool reachable = true;
    std::string node;
    uint32_t type = 0;
    std::string typeName;
    bool served = false;
    std::optional<std::array<MetricsSlot, ZIRN_MODULE_SLOTS>> slots; // none: ids not readable
    std::optional<std::string> masterVersion;                        // "2.1"
    RecordLookup unfinished;
    bool inProgress = false; // the record's process still runs
    BoardHistory history;
    BoardHealth health;
};

struct MetricsSnapshot {
    std::string version;
    std::vector<MetricsBoard> boards;
    unsigned unopened = 0;
};

// The whole exposition, families in a fixed order, each with its HELP and
// TYPE lines.
std::string format_metrics(const MetricsSnapshot &snapshot);

// A label value as the format wants it: backslash, double quote and line
// feed escaped.
std::string metrics_label_value(std::string_view value);
