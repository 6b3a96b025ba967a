// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// The report's figures as text, and the rows of its tables.
#ifndef SETZIRN_BENCH_REPORT_FORMAT_H
#define SETZIRN_BENCH_REPORT_FORMAT_H

#include "protocol.h"

#include <cstdint>
#include <sstream>
#include <string>

namespace bench {

std::string with_separators(uint64_t n);

std::string fixed(double value, int decimals);

// A duration in the unit that suits it: 14 us, 1.5 ms, 25 s.
std::string duration(zirnsim::Nanos t);

std::string percent(uint64_t part, uint64_t whole);

std::string mark(bool met);

// Rows of one table, each a line of its own, without the last line break:
// the template puts the table's end.
class Rows {
  public:
    std::ostringstream &row() {
        if (!empty_) {
            out_ << '\n';
        }
        empty_ = false;
        return out_;
    }
    std::string text() const { return out_.str(); }

  private:
    std::ostringstream out_;
    bool empty_ = true;
};

} // namespace bench

#endif // SETZIRN_BENCH_REPORT_FORMAT_H
