// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
#include "callgrind.h"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>

namespace bench {

namespace {

// The events of a cost line: "position Ir"; a call's cost line gives the
// call's inclusive cost the same way.
uint64_t cost_of(std::string_view line) {
    std::istringstream fields{std::string(line)};
    std::string position;
    uint64_t instructions = 0;
    fields >> position >> instructions;
    return instructions;
}

bool is_cost_line(std::string_view line) {
    return !line.empty() && ((line[0] >= '0' && line[0] <= '9') || line[0] == '+' ||
                             line[0] == '-' || line[0] == '*');
}

std::string value_of(std::string_view line) {
    return std::string(line.substr(line.find('=') + 1));
}

} // namespace

// The format: "ob=" names the object of the functions that follow, "fn=" the
// function whose own costs the cost lines after it are; "cob=" (when the
// callee lies in another object) and "cfn=" name a callee, "calls=" says it
// is called, and the one cost line after it is the call's inclusive cost.
// The tool is its main function, inclusive, less its calls into the
// simulator.
InstructionShares read_callgrind(const std::filesystem::path &profile, const std::string &tool,
                                 const std::string &simulator) {
    std::ifstream in(profile);
    if (!in) {
        throw std::runtime_error("cannot read " + profile.string());
    }
    InstructionShares shares;
    uint64_t main_inclusive = 0;
    std::string object;
    std::string callee_object;
    std::string callee;
    bool call_cost_next = false;
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("ob=")) {
            object = value_of(line);
        } else if (line.starts_with("cob=")) {
            callee_object = value_of(line);
        } else if (line.starts_with("cfn=")) {
            callee = value_of(line);
        } else if (line.starts_with("fn=")) {
            callee_object.clear();
        } else if (line.starts_with("calls=")) {
            call_cost_next = true;
        } else if (line.starts_with("summary:") || line.starts_with("totals:")) {
            shares.total = std::stoull(line.substr(line.find(':') + 1));
        } else if (call_cost_next && is_cost_line(line)) {
            const std::string &target = callee_object.empty() ? object : callee_object;
            if (target == tool && callee == "main") {
                main_inclusive += cost_of(line);
            } else if (object == tool && target == simulator) {
                shares.simulator += cost_of(line);
            }
            callee_object.clear();
            call_cost_next = false;
        }
    }
    if (shares.total == 0 || main_inclusive < shares.simulator) {
        throw std::runtime_error(profile.string() + ": no instruction total or no main function");
    }
    shares.tool = main_inclusive - shares.simulator;
    return shares;
}

} // namespace bench
