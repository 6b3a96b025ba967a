// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// Writes zirnsim(1)'s source with the lists of board options and faults
// taken from kSettingRows, so that the manual lists what the simulator
// takes, row for row:
//
//   zirnsim_settings_manual TEMPLATE OUTPUT
//
// A line of TEMPLATE that reads %ZIRNSIM_OPTIONS% or %ZIRNSIM_FAULTS% is
// replaced by the rows of that kind, in scdoc.
#include "known_settings.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

int main(int argc, char **argv) {
    if (argc != 3) {
        std::cerr << "usage: zirnsim_settings_manual TEMPLATE OUTPUT\n";
        return 1;
    }
    std::ifstream in(argv[1]);
    if (!in) {
        std::cerr << "zirnsim_settings_manual: cannot read " << argv[1] << "\n";
        return 1;
    }
    std::ostringstream page;
    int replaced = 0;
    for (std::string line; std::getline(in, line);) {
        if (line == "%ZIRNSIM_OPTIONS%") {
            page << zirnsim::settings_manual(zirnsim::SettingKind::Option);
            ++replaced;
        } else if (line == "%ZIRNSIM_FAULTS%") {
            page << zirnsim::settings_manual(zirnsim::SettingKind::Fault);
            ++replaced;
        } else {
            page << line << "\n";
        }
    }
    if (replaced != 2) {
        std::cerr << "zirnsim_settings_manual: " << argv[1]
                  << " must hold %ZIRNSIM_OPTIONS% and %ZIRNSIM_FAULTS% once each\n";
        return 1;
    }
    std::ofstream out(argv[2], std::ios::trunc);
    out << page.str();
    out.close();
    if (!out) {
        std::cerr << "zirnsim_settings_manual: cannot write " << argv[2] << "\n";
        return 1;
    }
    return 0;
}
