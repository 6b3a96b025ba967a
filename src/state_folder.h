// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// The tool's state folder: per-board files that outlive a run (the record of
// an update that has not finished, the board's history). Writes are durable
// and atomic; reads are bounded and never block, whatever was planted there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Where the state lives unless ZIRN_STATE_DIR names another folder.
inline constexpr std::string_view STATE_DIR_DEFAULT = "/var/lib/zirn/boards";
inline constexpr const char *STATE_DIR_VARIABLE = "ZIRN_STATE_DIR";
// The group whose operators read the records; the folder and its files are
// that group's when it exists.
inline constexpr const char *STATE_GROUP = "zirn";

// The folder, from the environment or the default.
std::string state_dir();

// Makes the folder when it does not exist, as the package would: 2775 and
// the group `zirn` where that group exists, 0755 otherwise, and synced into
// its parent folder. Returns 0, or the errno of what failed.
int make_state_dir(const std::string &dir);

// Writes `content` as `dir/name`: a temporary file beside it under a fixed
// name, created exclusively and never through a link, readable by the group,
// synced, renamed over the name, and the folder synced. `durable` false
// leaves out the syncs. Returns 0, or the errno of the step that failed
// (the temporary file is removed then).
int write_state_file(const std::string &dir, std::string_view name, std::string_view content,
                     bool durable);

// Removes `dir/name`; a file that is not there is no error. Returns 0 or
// the errno.
int remove_state_file(const std::string &dir, std::string_view name);

// What a bounded read found.
struct StateFileRead {
    bool exists = false; // something stands under the name
    std::string content; // the whole file, when error is empty
    std::string error;   // why it could not be read, when it exists
};

// Reads `dir/name` as a regular file of at most `maxBytes`, opened without
// following a link and without blocking: a FIFO, a device, a link or a file
// too large is reported, never waited on or read in full.
StateFileRead read_state_file(const std::string &dir, std::string_view name, size_t maxBytes);

// This boot's id (/proc/sys/kernel/random/boot_id), empty when unknown.
std::string current_boot_id();

// When the process `pid` started, in clock ticks after boot (field 22 of
// /proc/PID/stat); none when the process is not there.
std::optional<uint64_t> process_start_ticks(int64_t pid);

// "2026-12-16T22:48:00Z".
std::string iso8601_utc(int64_t secondsSinceEpoch);
