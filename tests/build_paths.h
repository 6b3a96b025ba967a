// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// Where this build put the programs that the tests start, and the version it
// built them as. Kept out of the
// test sources, whose compilation then names no path of one checkout and is
// shared through the compiler cache by every clone on the machine.
#ifndef SETZIRN_TESTS_BUILD_PATHS_H
#define SETZIRN_TESTS_BUILD_PATHS_H

namespace build_paths {

extern const char *const kSetzirn;      // the tool
extern const char *const kZirnsim;      // the simulator's command line
extern const char *const kZirnsimLib;   // libzirnsim.so, the preload library
extern const char *const kPreloadFirst; // a sanitizer runtime to preload first, or ""
extern const char *const kVersion;      // the version the tool was built as
extern const char *const kFixtures;     // tests/fixtures: files that earlier releases wrote

} // namespace build_paths

#endif // SETZIRN_TESTS_BUILD_PATHS_H
