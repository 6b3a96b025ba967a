// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// The report's figures as text.
#include "report_format.h"

#include <iomanip>

namespace bench {

using zirnsim::Nanos;

std::string with_separators(uint64_t n) {
    const std::string digits = std::to_string(n);
    std::string text;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) {
            text += ',';
        }
        text += digits[i];
    }
    return text;
}

std::string fixed(double value, int decimals) {
    std::ostringstream s;
    s << std::fixed << std::setprecision(decimals) << value;
    return s.str();
}

// A duration in the unit that suits it: 14 us, 1.5 ms, 25 s.
std::string duration(Nanos t) {
    const auto v = static_cast<double>(t);
    if (t < 1000) {
        return std::to_string(t) + " ns";
    }
    if (t < 1000000) {
        return fixed(v / 1e3, v < 1e4 ? 1 : 0) + " us";
    }
    if (t < 1000000000) {
        return fixed(v / 1e6, v < 1e7 ? 2 : 1) + " ms";
    }
    return fixed(v / 1e9, 3) + " s";
}

std::string percent(uint64_t part, uint64_t whole) {
    return whole == 0
               ? "-"
               : fixed(100.0 * static_cast<double>(part) / static_cast<double>(whole), 1) + " %";
}

std::string mark(bool met) {
    return met ? "met" : "**not met**";
}

} // namespace bench
