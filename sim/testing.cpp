// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// The testing API: a rack of the test's own making, active in this process.
#include "testing.h"

#include "driver.h"
#include "preload.h"

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

namespace zirnsim::testing {

namespace {

// The rack of the living ScopedRack. ScopedRack's layout is part of the
// contract that test code compiles against, so its state lives here.
constinit Rack *g_rack = nullptr;
// Whether the living ScopedRack named its state folder in ZIRN_STATE_DIR,
// which it then takes back.
constinit bool g_named_state_folder = false;

std::filesystem::path make_temporary_folder() {
    const char *base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/zirnsim-rack-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    }
    return pattern;
}

Rack &active() {
    if (g_rack == nullptr) {
        throw std::logic_error("no ScopedRack is active");
    }
    return *g_rack;
}

BoardContext &board_context(uint8_t index) {
    Rack &rack = active();
    if (!rack.has_board(index)) {
        throw std::out_of_range("the rack has no board " + std::to_string(index));
    }
    return rack.context(index);
}

// Every test's rack keeps the tool's records apart, as the preload does for
// ZIRNSIM_RACK's; a folder that the test named itself stays.
void name_state_folder() {
    const char *named = std::getenv(kStateFolderVariable);
    g_named_state_folder =
        (named == nullptr || *named == '\0') && name_rack_state_folder(active().dir());
}

void take_back_state_folder() {
    const char *named = std::getenv(kStateFolderVariable);
    if (g_named_state_folder && named != nullptr &&
        rack_state_folder(active().dir()) == std::filesystem::path(named)) {
        ::unsetenv(kStateFolderVariable);
    }
    g_named_state_folder = false;
}

} // namespace

ScopedRack::ScopedRack(const std::vector<BoardSpec> &boards) {
    if (g_rack != nullptr) {
        throw std::logic_error("a ScopedRack is active already; one at a time");
    }
    dir_ = make_temporary_folder();
    try {
        create_rack(dir_, boards);
        g_rack = new Rack(dir_);
    } catch (...) {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
        throw;
    }
    preload::activate(g_rack);
    name_state_folder();
    clock_reset(kClockEpoch);
    trace_to_memory();
}

ScopedRack::~ScopedRack() {
    driver_feed_chaos({});
    preload::activate(nullptr);
    take_back_state_folder();
    trace_off();
    trace_clear();
    delete g_rack;
    g_rack = nullptr;
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

const std::filesystem::path &ScopedRack::dir() const {
    return dir_;
}

std::span<uint8_t> ScopedRack::memory(uint8_t index) {
    return board_context(index).memory;
}

std::array<uint32_t, 4> &ScopedRack::module_ids(uint8_t index) {
    return *board_context(index).module_ids;
}

Rack &ScopedRack::rack() {
    return active();
}

const std::vector<TraceRecord> &ScopedRack::trace() const {
    return trace_memory();
}

void ScopedRack::clear_trace() {
    trace_clear();
}

void feed_chaos(std::span<const uint8_t> bytes) {
    driver_feed_chaos(bytes);
}

} // namespace zirnsim::testing
