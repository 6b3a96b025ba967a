// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// The report's template, bench/performance.md.in, and the filling of its
// @NAME@ placeholders.
#ifndef SETZIRN_BENCH_REPORT_TEMPLATE_H
#define SETZIRN_BENCH_REPORT_TEMPLATE_H

#include <map>
#include <string>

namespace bench {

std::string read_template();
// Puts each field in place of its @NAME@; a placeholder without a field is
// a fault of the template, not something to print.
std::string filled(const std::string &text, const std::map<std::string, std::string> &fields);

} // namespace bench

#endif // SETZIRN_BENCH_REPORT_TEMPLATE_H
