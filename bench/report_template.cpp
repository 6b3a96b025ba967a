// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// The report's template and the filling of its placeholders.
#include "report_template.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace bench {

std::string read_template() {
    std::ifstream in(ZIRN_REPORT_TEMPLATE);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in) {
        throw std::runtime_error("cannot read " ZIRN_REPORT_TEMPLATE);
    }
    return text.str();
}

// Puts each field in place of its @NAME@; a placeholder without a field is
// a fault of the template, not something to print.
std::string filled(const std::string &text, const std::map<std::string, std::string> &fields) {
    std::string out;
    size_t at = 0;
    while (true) {
        const size_t open = text.find('@', at);
        const size_t close = open == std::string::npos ? open : text.find('@', open + 1);
        if (close == std::string::npos) {
            return out + text.substr(at);
        }
        const std::string name = text.substr(open + 1, close - open - 1);
        const auto field = fields.find(name);
        if (field == fields.end()) {
            throw std::runtime_error("the report template names no field " + name);
        }
        out += text.substr(at, open - at) + field->second;
        at = close + 1;
    }
}

} // namespace bench
