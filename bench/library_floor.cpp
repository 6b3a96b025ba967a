// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// zirn_library_floor: the resident memory that the shared libraries of a
// setzirn run cost by themselves, the floor under which no run of the tool
// can go. It is linked as setzirn is (the C and C++ runtimes and libmd) and
// does nothing else; each argument names a library that it then loads as an
// update loads libsystemd for its shutdown inhibitor (dlopen, RTLD_NOW).
// Exits 1 when a library cannot be loaded.
#include <cstdio>
#include <dlfcn.h>

int main(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        if (dlopen(argv[i], RTLD_NOW | RTLD_LOCAL) == nullptr) {
            std::fprintf(stderr, "zirn_library_floor: %s\n", dlerror());
            return 1;
        }
    }
    return 0;
}
