// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// Starting a program and waiting for it, for the tests' harness and the
// benchmarks alike: where its output goes and what its end means is theirs
// to say. No test framework here: the benchmarks include it too.
#ifndef SETZIRN_TESTS_CHILD_PROCESS_H
#define SETZIRN_TESTS_CHILD_PROCESS_H

#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace child_process {

// Pointers into `texts` for an argument or environment vector, null-ended.
inline std::vector<char *> pointer_vector(std::vector<std::string> &texts) {
    std::vector<char *> pointers;
    pointers.reserve(texts.size() + 1);
    for (auto &text : texts) {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

// Starts `program` with `argv` (argv[0] first) and `environment` (the whole
// of it, NAME=VALUE), standard input from /dev/null; `actions` say where its
// output goes, `attributes` (when given) its process group and signals. 0
// and the child in `pid`, or posix_spawn's error number.
inline int spawn(pid_t &pid, const std::string &program, std::vector<std::string> argv,
                 std::vector<std::string> environment, posix_spawn_file_actions_t &actions,
                 const posix_spawnattr_t *attributes = nullptr) {
    const std::vector<char *> argvPointers = pointer_vector(argv);
    const std::vector<char *> environmentPointers = pointer_vector(environment);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    return posix_spawn(&pid, program.c_str(), &actions, attributes, argvPointers.data(),
                       environmentPointers.data());
}

// Waits for the child to end: its wait status, or -1 (errno set) when there
// is no such child. `usage`, when given, receives the resources it used.
inline int wait_status(pid_t pid, rusage *usage = nullptr) {
    int status = 0;
    while (wait4(pid, &status, 0, usage) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return status;
}

} // namespace child_process

#endif // SETZIRN_TESTS_CHILD_PROCESS_H
