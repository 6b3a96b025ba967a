// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// zirnsim: the request trace. One record per driver request, in order.
#ifndef ZIRNSIM_TRACE_H
#define ZIRNSIM_TRACE_H

#include "board.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zirnsim {

// Request kinds as the trace names them.
enum class Request : uint8_t {
    GetModulesId,
    GetBoardType,
    Read,
    Write,
    RawRead,
    RawWrite,
    Unknown
};
const char *request_name(
    Request r); // "MODULES_ID", "BOARD_TYPE", "READ", "WRITE", "RAW_READ", "RAW_WRITE", "UNKNOWN"
std::optional<Request> request_from_name(std::string_view name);
inline constexpr size_t kRequestKinds = 7;

struct TraceRecord {
    Nanos time = 0; // virtual time when the request was made
    uint8_t board = 0;
    Request request = Request::Unknown;
    uint32_t bar = 0;
    uint32_t width = 0;
    uint32_t offset = 0;
    uint32_t value = 0; // written value, or the value read (board type for BOARD_TYPE);
                        // for UNKNOWN the low 32 bits of the request number
    int result = 0;     // what the driver answered

    bool operator==(const TraceRecord &) const = default;
};

// One line per record: "<time_ns> <board> <REQUEST> bar=<b> width=<w> offset=0x<hex> value=0x<hex>
// result=<r>" after a first line "# zirnsim-trace 1". Hexadecimal in lower case, without leading
// zeros.
inline constexpr std::string_view kTraceHeader = "# zirnsim-trace 1";
std::string format_trace_line(const TraceRecord &r);
// The same without allocating: writes the line (no line end) into `out`,
// which must hold kTraceLineMax bytes, and answers its length.
inline constexpr size_t kTraceLineMax = 160;
size_t format_trace_line(const TraceRecord &r, std::span<char, kTraceLineMax> out);
std::optional<TraceRecord> parse_trace_line(std::string_view line);

// Where the records go: nowhere (the start), into memory (the testing API),
// or appended to a file (`zirnsim run --trace`). A file gets the header line
// when it is empty; records are buffered and written when the buffer fills,
// at trace_flush(), before a fork and when the process ends.
void trace_off();
void trace_to_memory();
void trace_to_file(const std::filesystem::path &file); // throws std::runtime_error
bool trace_enabled();
void trace_record(const TraceRecord &r);
const std::vector<TraceRecord> &trace_memory();
void trace_clear();
void trace_flush();

// Reads a whole trace file back (end-to-end tests). Throws std::runtime_error
// on a missing file, a missing header or a line that is not a record.
std::vector<TraceRecord> read_trace_file(const std::filesystem::path &file);

} // namespace zirnsim

#endif // ZIRNSIM_TRACE_H
