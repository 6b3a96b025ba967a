// zirnsim: the request trace. One record per driver request, in order.
#ifndef ZIRNSIM_TRACE_H
#define ZIRNSIM_TRACE_H

#include "board.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zirnsim {

// Request kinds as the trace names them.
enum class Request : uint8_t { GetModulesId, GetBoardType, Read, Write, RawRead, RawWrite, Unknown };
const char *request_name(Request r); // "MODULES_ID", "BOARD_TYPE", "READ", "WRITE", "RAW_READ", "RAW_WRITE", "UNKNOWN"

struct TraceRecord {
    Nanos time = 0;       // virtual time when the request was made
    uint8_t board = 0;
    Request request = Request::Unknown;
    uint32_t bar = 0;
    uint32_t width = 0;
    uint32_t offset = 0;
    uint32_t value = 0;   // written value, or the value read (board type for BOARD_TYPE)
    int result = 0;       // what the driver answered
};

// One line per record: "<time_ns> <board> <REQUEST> bar=<b> width=<w> offset=0x<hex> value=0x<hex> result=<r>"
// after a first line "# zirnsim-trace 1".
std::string format_trace_line(const TraceRecord &r);

} // namespace zirnsim

#endif // ZIRNSIM_TRACE_H
