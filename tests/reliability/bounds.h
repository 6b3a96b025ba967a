// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// The time limits that the tool declares, as the reliability tests and the
// fuzzers hold every run to them: the longest stretch of waiting an engine
// may make, and what the waits that make a run give up may add to it.
#ifndef SETZIRN_TESTS_RELIABILITY_BOUNDS_H
#define SETZIRN_TESTS_RELIABILITY_BOUNDS_H

#include "board_variants.h"
#include "parts.h"
#include "trace.h"

#include <algorithm>
#include <cstdint>
#include <span>

namespace reliability {

using zirnsim::Nanos;

inline constexpr Nanos kMicrosecond = 1000;
inline constexpr Nanos kMillisecond = 1000 * kMicrosecond;
inline constexpr Nanos kSecond = 1000 * kMillisecond;

using Engine = variants::Engine;
using variants::engine_name;

// ---------------------------------------------------------------------------
// The tool's time limits, as src/ names them, and what follows from them.
// ---------------------------------------------------------------------------

// KORVEL (functions_korvel.cpp): a completion poll gives up once
// KORVEL_POLL_TIMEOUT_SECONDS (10) steps of the whole-second clock have
// passed, which is less than 11 s after it began, and at the latest once
// KORVEL_POLL_MONOTONIC_LIMIT_US (11 s) have passed on the monotonic clock,
// whatever steps the wall clock makes; so does the configuration status
// poll. The per-sector erase
// stops after KORVEL_SECTOR_ERASE_ATTEMPTS (5) failed polls of one sector,
// the chip erase after its two polls; programming stops after
// KORVEL_PROGRAM_ATTEMPTS (5) failed polls of one byte. The reload waits
// KORVEL_RELOAD_SETTLE_US (100 ms), polls the configuration status up to
// the next second step (KORVEL_CONF_POLL_SECONDS 0: under 1 s, with a
// wall clock that runs true) and waits KORVEL_LOADED_SETTLE_US (200 ms).
inline constexpr Nanos kKorvelPollLimit = 11 * kSecond;
inline constexpr unsigned kKorvelEraseFailedPolls = 5;
inline constexpr unsigned kKorvelProgramAttempts = 5;
inline constexpr Nanos kKorvelReloadLimit = kSecond + 300 * kMillisecond;

// LUNDRA (functions_lundra.cpp): LUNDRA_ERASE_WAIT (1800 s) for each wait
// of the erase, LUNDRA_WORD_WAIT (100 ms) for each wait of a word program
// or fetch, LUNDRA_RELOAD_WAIT (10 s) for each of the two waits of the
// reload. The first failed wait ends the erase, or the slot update. A
// failed erase wait and the first word's wait follow each other with no
// other request between: one stretch of reads of up to 1800.1 s.
inline constexpr Nanos kLundraEraseLimit = 1800 * kSecond;
inline constexpr Nanos kLundraWordLimit = 100 * kMillisecond;
inline constexpr Nanos kLundraReloadLimit = 10 * kSecond;

// PELLAN (functions_lundra.cpp): PELLAN_EPCS_ERASE_WAIT (480 s) for the
// erase before programming, PELLAN_EPCS_BYTE_WAIT (30 s) for each later
// wait for the EPCS controller, PELLAN_LOAD_LIMIT_S (60 s) for a module
// load. The first failed wait ends the slot update.
inline constexpr Nanos kPellanEraseLimit = 480 * kSecond;
inline constexpr Nanos kPellanEpcsLimit = 30 * kSecond;
inline constexpr Nanos kPellanLoadLimit = 60 * kSecond;

// Audit records (system_logger.cpp): a record that the system logger does not
// take is dropped after SYSTEM_LOG_SEND_WAIT_SLICES (10) waits of
// SYSTEM_LOG_SEND_WAIT_SLICE_MS (100 ms) for its socket: one second a record.
inline constexpr Nanos kAuditRecordWait = kSecond;

// A wait notices its limit at the first clock reading after it, and makes
// one more status read (two on PELLAN: busy bit and status byte) and at
// most one 100-microsecond sleep: a few requests of at most
// parts::kIdlePollMaxCost each.
inline constexpr Nanos kWaitOvershoot = 3 * zirnsim::parts::kIdlePollMaxCost + 100 * kMicrosecond;

// The longest single wait an engine declares.
inline constexpr Nanos wait_limit(Engine engine) {
    switch (engine) {
    case Engine::Korvel:
        return kKorvelPollLimit + kWaitOvershoot;
    case Engine::Lundra:
        return kLundraEraseLimit + kLundraWordLimit + 2 * kWaitOvershoot;
    case Engine::Pellan:
        return std::max({kPellanEraseLimit, kPellanEpcsLimit, kPellanLoadLimit}) + kWaitOvershoot;
    }
    return 0;
}

// The time that the waits which make a run give up may add to a healthy
// run: each engine stops at the first wait that fails for good (the erase
// failing first where its result is ignored), so a board that misbehaves
// in one way costs at most these limits on top of the work itself.
//   KORVEL: one sector's (or the chip erase's) failed polls, one byte's
//           five failed polls, and the reload.
//   LUNDRA: one failed erase wait, one failed word program, one failed word
//           fetch, and both waits of the reload.
//   PELLAN: one failed EPCS wait (the erase's the longest) and one failed
//           module load.
inline constexpr Nanos failure_budget(Engine engine) {
    switch (engine) {
    case Engine::Korvel:
        return (kKorvelEraseFailedPolls + kKorvelProgramAttempts) * kKorvelPollLimit +
               kKorvelReloadLimit + kWaitOvershoot;
    case Engine::Lundra:
        return kLundraEraseLimit + 2 * kLundraWordLimit + 2 * kLundraReloadLimit +
               4 * kWaitOvershoot;
    case Engine::Pellan:
        return std::max(kPellanEraseLimit, kPellanEpcsLimit) + kPellanLoadLimit +
               2 * kWaitOvershoot;
    }
    return 0;
}

// The longest stretch of waiting in a trace: a run of register reads with
// no other request between, from its first read to the request after it
// (or to its last read, at the end of the trace). Fed record by record.
class WaitMeter {
  public:
    void add(zirnsim::Request request, Nanos time) {
        const bool read = request == zirnsim::Request::Read || request == zirnsim::Request::RawRead;
        if (read && !waiting_) {
            waiting_ = true;
            start_ = time;
        } else if (!read && waiting_) {
            waiting_ = false;
            longest_ = std::max(longest_, time - start_);
        }
        last_ = time;
    }
    [[nodiscard]] Nanos longest() const {
        return waiting_ ? std::max(longest_, last_ - start_) : longest_;
    }

  private:
    bool waiting_ = false;
    Nanos start_ = 0;
    Nanos last_ = 0;
    Nanos longest_ = 0;
};

inline Nanos longest_wait(std::span<const zirnsim::TraceRecord> trace) {
    WaitMeter meter;
    for (const auto &r : trace) {
        meter.add(r.request, r.time);
    }
    return meter.longest();
}

} // namespace reliability

#endif // SETZIRN_TESTS_RELIABILITY_BOUNDS_H
