// zirnsim: in-process use of the simulator by unit tests. A test executable
// links libzirnsim.so, whose open/ioctl/close/time/clock_gettime/usleep/
// nanosleep take the place of the C library's, builds a rack with ScopedRack
// and calls the tool's engine functions directly.
#ifndef ZIRNSIM_TESTING_H
#define ZIRNSIM_TESTING_H

#include "board.h"
#include "trace.h"

#include <array>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace zirnsim::testing {

struct BoardSpec {
    uint8_t index = 0;
    uint32_t type = 0;
    std::array<uint32_t, 4> modules{};
    std::map<std::string, std::string> options;
    std::map<std::string, std::string> faults;
};

// Makes a rack folder in a fresh temporary directory with these boards and
// makes it the process's active rack; resets the virtual clock to kClockEpoch
// and records the trace in memory. The destructor deactivates the rack and
// removes the folder. One at a time.
class ScopedRack {
  public:
    explicit ScopedRack(const std::vector<BoardSpec> &boards);
    ~ScopedRack();
    ScopedRack(const ScopedRack &) = delete;
    ScopedRack &operator=(const ScopedRack &) = delete;

    [[nodiscard]] const std::filesystem::path &dir() const;
    std::span<uint8_t> memory(uint8_t index);          // the board's configuration memory
    std::array<uint32_t, 4> &module_ids(uint8_t index); // what the board reports now
    [[nodiscard]] const std::vector<TraceRecord> &trace() const;
    void clear_trace();

  private:
    std::filesystem::path dir_;
};

} // namespace zirnsim::testing

#endif // ZIRNSIM_TESTING_H
