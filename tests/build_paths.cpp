// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
#include "build_paths.h"

namespace build_paths {

const char *const kSetzirn = SETZIRN_BIN;
const char *const kZirnsim = ZIRNSIM_BIN;
const char *const kZirnsimLib = ZIRNSIM_LIB;
const char *const kPreloadFirst = ZIRN_PRELOAD_PREFIX;
const char *const kVersion = SETZIRN_VERSION;
const char *const kFixtures = ZIRN_TEST_FIXTURES;

} // namespace build_paths
