// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
#include "protocol.h"

namespace bench {

namespace {

using zirnsim::Request;

// --- KORVEL local bus (BAR 1) ----------------------------------------------
constexpr uint32_t KORVEL_REG_FLASH_CYCLE = 0x0;
// Values written to the flash cycle register; korvel_phase tells the program and verify phases
// apart by them.
constexpr uint32_t KORVEL_CYCLE_PROGRAM = 0xA0005555; // byte program set-up
constexpr uint32_t KORVEL_CYCLE_RESET = 0xF0005555;   // back to read mode
// Written to the same flash cycle register, it marks the reload phase.
constexpr uint32_t KORVEL_RELOAD_COMMAND = 0x00800000;
// korvel_bytes caps each image at this: a 300000-byte image counts 200000.
constexpr uint64_t KORVEL_IMAGE_READ_MAX = 200000; // bytes read from one image file
// The per-sector erase line repeats this many times.
constexpr uint64_t KORVEL_SECTORS = 256;           // commands of the per-sector erase

// --- LUNDRA flash controller (BAR 0) -----------------------------------------
constexpr uint32_t LUNDRA_MASTER_VERSION = 0x400;
// Two register layouts, picked by board.lundra_layout_b, differ in the flash control, flash data
// and module control offsets and in the read command; the reload command is shared.
constexpr uint32_t LUNDRA_A_FLASH_CONTROL = 0x404;
constexpr uint32_t LUNDRA_A_FLASH_DATA = 0x40C;
constexpr uint32_t LUNDRA_A_MODULE_CONTROL = 0x414;
constexpr uint32_t LUNDRA_A_CMD_READ = 8;
constexpr uint32_t LUNDRA_B_FLASH_CONTROL = 0x420;
constexpr uint32_t LUNDRA_B_FLASH_DATA = 0x428;
constexpr uint32_t LUNDRA_B_MODULE_CONTROL = 0x404;
constexpr uint32_t LUNDRA_B_CMD_READ = 2;
constexpr uint32_t LUNDRA_CMD_RELOAD = 2;
// LUNDRA images are programmed and read back one word of this many bytes at a time.
constexpr uint64_t LUNDRA_WORD_BYTES = 4;

// --- PELLAN EPCS controller and load-module engine (BAR 0) -------------------
constexpr uint32_t PELLAN_LOAD_CONTROL = 0x404;
// Command register of the EPCS controller; the erase, write-mode, read-mode and reload values
// written to it drive pellan_phase.
constexpr uint32_t PELLAN_EPCS_COMMAND = 0x440;
constexpr uint32_t PELLAN_EPCS_ERASE_SECTOR = 0x81;
constexpr uint32_t PELLAN_EPCS_WRITE_MODE = 0x05;
constexpr uint32_t PELLAN_EPCS_READ_MODE = 0x09;
constexpr uint32_t PELLAN_EPCS_RELOAD = 0x21;
constexpr uint64_t PELLAN_VERIFY_WAIT_EVERY = 64; // a busy read after every 64th byte read back

// Standard output: "\nErasing flash... " and "\nReloading modules... " are
// flushed, and so is what is left at exit.
constexpr uint64_t UPDATE_RUN_FLUSHES = 2;
// Added to the two update flushes, this gives every engine three flushes before any LUNDRA
// progress.
constexpr uint64_t EXIT_FLUSHES = 1;

// Index of a request kind in a RequestCounts array.
constexpr size_t kind(Request r) {
    return static_cast<size_t>(r);
}

// Zero for every kind except the given read and write kinds.
RequestCounts counts(uint64_t reads, uint64_t writes, Request read, Request write) {
    RequestCounts c{};
    c[kind(read)] = reads;
    c[kind(write)] = writes;
    return c;
}

// KORVEL requests are raw accesses, LUNDRA and PELLAN ones register
// accesses by board index.
RequestCounts raw(uint64_t reads, uint64_t writes) {
    return counts(reads, writes, Request::RawRead, Request::RawWrite);
}
RequestCounts regs(uint64_t reads, uint64_t writes) {
    return counts(reads, writes, Request::Read, Request::Write);
}

// Images of 150000 and 300000 bytes give 150000 + 200000 = 350000.
uint64_t korvel_bytes(const Board &board) {
    uint64_t bytes = 0;
    for (const uint64_t size : board.image_bytes) {
        bytes += size < KORVEL_IMAGE_READ_MAX ? size : KORVEL_IMAGE_READ_MAX;
    }
    return bytes;
}

// A LUNDRA image is written in whole words: a last partial word counts whole.
uint64_t lundra_words(const Board &board) {
    uint64_t words = 0;
    for (const uint64_t size : board.image_bytes) {
        // Rounds up per image: 10 bytes give 3 words, 8 give 2, and no images give 0.
        words += (size + LUNDRA_WORD_BYTES - 1) / LUNDRA_WORD_BYTES;
    }
    return words;
}

// Every PELLAN image byte counts, with no cap.
uint64_t pellan_bytes(const Board &board) {
    uint64_t bytes = 0;
    for (const uint64_t size : board.image_bytes) {
        bytes += size;
    }
    return bytes;
}

// Verification waits after block indexes 63, 127, ...; blocks hold 4096
// bytes, a multiple of 64, so an image of n bytes has n / 64 of them.
uint64_t pellan_verify_waits(const Board &board) {
    uint64_t waits = 0;
    for (const uint64_t size : board.image_bytes) {
        // Integer division drops a trailing partial group: 8192 bytes give 128 waits, 4100 give
        // 64.
        waits += size / PELLAN_VERIFY_WAIT_EVERY;
    }
    return waits;
}

// Lines follow an update's order, probe, erase, program, read-back, reload; each holds a
// description, how many times it happens and the requests of one time.
void add_korvel(const Board &board, std::vector<CostLine> &lines) {
    const uint64_t bytes = korvel_bytes(board);
    lines.push_back(
        {"identification probe: unlock, 0x90, read address 0, identification byte", 1, raw(1, 4)});
    // The sector erase replaces the three lines of the chip-erase path: 256 × (6 writes, 1 read)
    // gives 1536 writes and 256 reads.
    if (board.korvel_sector_erase) {
        lines.push_back({"sector erase: unlock, 0x80, unlock, 0x30 | sector, one status read",
                         KORVEL_SECTORS, raw(1, 6)});
    } else {
        lines.push_back({"reset: unlock, 0xF0", 1, raw(0, 3)});
        lines.push_back({"chip erase: unlock, 0x80, unlock, 0x10, one status read", 1, raw(1, 6)});
        lines.push_back(
            {"eight-sector erase: unlock, 0x80, unlock, eight 0x30 cycles, one status read", 1,
             raw(1, 13)});
    }
    // 1000 image bytes give 4000 raw writes and 1000 raw reads here, and 1000 of each again in the
    // read-back.
    lines.push_back({"byte program: unlock, 0xA0, data cycle, one status read", bytes, raw(1, 4)});
    lines.push_back({"return to read mode before each read-back: unlock, 0xF0", 4, raw(0, 3)});
    lines.push_back({"read-back: read address, data byte", bytes, raw(1, 1)});
    lines.push_back({"FPGA reload: reload command, one configuration status read", 1, raw(1, 1)});
}

// The layouts differ in the erase sequence and the registers each step uses; both scale program
// and read-back with the word count.
void add_lundra(const Board &board, std::vector<CostLine> &lines) {
    const uint64_t words = lundra_words(board);
    lines.push_back({"master version register", 1, regs(1, 0)});
    if (board.lundra_layout_b) {
        lines.push_back({"erase: ready, 0x800 to 0x420, ready, 1 to 0x420, ready", 1, regs(3, 2)});
        lines.push_back(
            {"word program: ready, address, mirrored word, 4 to 0x420, ready", words, regs(2, 3)});
        lines.push_back(
            {"word read-back: ready, address, 2 to 0x420, ready, data", words, regs(3, 2)});
        lines.push_back({"reload: modules ready, 2 to 0x404, modules ready", 1, regs(2, 1)});
    } else {
        lines.push_back({"erase: ready, 1 to 0x401, ready, 1 to 0x405, ready, 4 to 0x401, ready", 1,
                         regs(4, 3)});
        // With 100 words, programming costs 200 reads and 200 writes, and read-back 300 reads and
        // 200 writes.
        lines.push_back({"word program: ready, address, word, ready", words, regs(2, 2)});
        lines.push_back(
            {"word read-back: ready, address, 8 to 0x404, ready, data", words, regs(3, 2)});
        lines.push_back({"reload: modules ready, 2 to 0x414, modules ready", 1, regs(2, 1)});
    }
}

// Lines with a count of 4 happen once per slot; the byte lines scale with pellan_bytes.
void add_pellan(const Board &board, std::vector<CostLine> &lines) {
    const uint64_t bytes = pellan_bytes(board);
    lines.push_back({"master version register", 1, regs(1, 0)});
    lines.push_back(
        {"select (0x00, 2n + 1), sector erase 0x81, busy, write mode 0x05", 4, regs(1, 4)});
    // For 8192 image bytes: 8192 reads and 8192 writes programming, 8192 reads verifying, and 128
    // busy reads.
    lines.push_back({"programmed byte: data register, busy", bytes, regs(1, 1)});
    lines.push_back({"leave write mode 0x01, read mode 0x09", 4, regs(0, 2)});
    lines.push_back({"verified byte: data register", bytes, regs(1, 0)});
    lines.push_back(
        {"busy after every 64th byte read back", pellan_verify_waits(board), regs(1, 0)});
    lines.push_back({"busy, leave read mode 0x01, no device 0x00", 4, regs(1, 2)});
    lines.push_back({"module load: busy, start command, busy, status", 4, regs(3, 1)});
    lines.push_back({"reload command 0x21", 1, regs(0, 1)});
}

// Register and raw writes count alike, so one check serves all three engines.
bool is_write(const zirnsim::TraceRecord &r, uint32_t offset) {
    return (r.request == Request::Write || r.request == Request::RawWrite) && r.offset == offset;
}

// Requires the written value as well.
bool is_write(const zirnsim::TraceRecord &r, uint32_t offset, uint32_t value) {
    return is_write(r, offset) && r.value == value;
}

// Runs on every traced request and returns the current phase when no write matches.
Phase korvel_phase(Phase current, const zirnsim::TraceRecord &r) {
    if (is_write(r, KORVEL_REG_FLASH_CYCLE, KORVEL_CYCLE_PROGRAM)) {
        return Phase::Program;
    }
    // The reset before the chip erase stays in the erase.
    if (current == Phase::Program && is_write(r, KORVEL_REG_FLASH_CYCLE, KORVEL_CYCLE_RESET)) {
        // A reset ends programming only once the program phase has begun.
        return Phase::Verify;
    }
    if (is_write(r, KORVEL_REG_FLASH_CYCLE, KORVEL_RELOAD_COMMAND)) {
        return Phase::Reload;
    }
    return current;
}

// Any write to the data register starts programming, whatever its value; the control and
// module-control writes must carry their command values.
Phase lundra_phase(const Board &board, Phase current, const zirnsim::TraceRecord &r) {
    const bool b = board.lundra_layout_b;
    if (is_write(r, b ? LUNDRA_B_FLASH_DATA : LUNDRA_A_FLASH_DATA)) {
        return Phase::Program;
    }
    if (is_write(r, b ? LUNDRA_B_FLASH_CONTROL : LUNDRA_A_FLASH_CONTROL,
                 b ? LUNDRA_B_CMD_READ : LUNDRA_A_CMD_READ)) {
        return Phase::Verify;
    }
    if (is_write(r, b ? LUNDRA_B_MODULE_CONTROL : LUNDRA_A_MODULE_CONTROL, LUNDRA_CMD_RELOAD)) {
        return Phase::Reload;
    }
    return current;
}

// Each PELLAN slot erases, programs and verifies its own device and loads
// its module; the loads and the final reload command are the reload.
Phase pellan_phase(Phase current, const zirnsim::TraceRecord &r) {
    // Returning to erase at each sector erase lets the phase cycle through erase, program and
    // verify once per slot.
    if (is_write(r, PELLAN_EPCS_COMMAND, PELLAN_EPCS_ERASE_SECTOR)) {
        return Phase::Erase;
    }
    if (is_write(r, PELLAN_EPCS_COMMAND, PELLAN_EPCS_WRITE_MODE)) {
        return Phase::Program;
    }
    if (is_write(r, PELLAN_EPCS_COMMAND, PELLAN_EPCS_READ_MODE)) {
        return Phase::Verify;
    }
    // Any write to the load control register counts as reload, whatever its value.
    if (is_write(r, PELLAN_LOAD_CONTROL) || is_write(r, PELLAN_EPCS_COMMAND, PELLAN_EPCS_RELOAD)) {
        return Phase::Reload;
    }
    return current;
}

} // namespace

// Sums every kind, so a new kind in RequestCounts needs no change here.
uint64_t total(const RequestCounts &counts) {
    uint64_t sum = 0;
    for (const uint64_t c : counts) {
        sum += c;
    }
    return sum;
}

// The two lines every engine shares come first, board type once and module ids twice; the engine
// then appends its own.
std::vector<CostLine> minimum_requests(const Board &board) {
    std::vector<CostLine> lines;
    RequestCounts type{};
    type[kind(Request::GetBoardType)] = 1;
    lines.push_back({"board type", 1, type});
    RequestCounts ids{};
    ids[kind(Request::GetModulesId)] = 1;
    lines.push_back({"module ids: the configuration before and after", 2, ids});
    // An engine outside these cases adds nothing beyond the two shared lines.
    switch (board.engine) {
    case Engine::Korvel:
        add_korvel(board, lines);
        break;
    case Engine::Lundra:
        add_lundra(board, lines);
        break;
    case Engine::Pellan:
        add_pellan(board, lines);
        break;
    }
    return lines;
}

// Multiplies each line's per-time counts by its times: 1000 times with 4 writes each adds 4000
// writes.
RequestCounts sum(const std::vector<CostLine> &lines) {
    RequestCounts s{};
    for (const CostLine &line : lines) {
        for (size_t k = 0; k < s.size(); ++k) {
            s[k] += line.times * line.each[k];
        }
    }
    return s;
}

// LUNDRA adds two flushes per word: 100 words give 2 + 200 + 1 = 203, while KORVEL and PELLAN give
// 3.
uint64_t specified_output_flushes(const Board &board) {
    const uint64_t progress = board.engine == Engine::Lundra ? 2 * lundra_words(board) : 0;
    return UPDATE_RUN_FLUSHES + progress + EXIT_FLUSHES;
}

// Two passes of one read per word plus one per image: 100 words in 2 images give 2 × 102 = 204;
// other engines give 0.
uint64_t specified_image_reads(const Board &board) {
    constexpr uint64_t passes = 2;
    return board.engine == Engine::Lundra
               ? passes * (lundra_words(board) + board.image_bytes.size())
               : 0;
}

// "?" covers a value outside the five phases.
const char *phase_name(Phase phase) {
    switch (phase) {
    case Phase::Report:
        return "report";
    case Phase::Erase:
        return "erase";
    case Phase::Program:
        return "program";
    case Phase::Verify:
        return "verify";
    case Phase::Reload:
        return "reload";
    }
    return "?";
}

// Board type, module id and master-version reads are report whatever came before, so the closing
// module id request ends a run in report; the master-version offset is checked for every engine,
// ahead of the engine switch.
Phase phase_after(const Board &board, Phase current, const zirnsim::TraceRecord &record) {
    if (record.request == Request::GetBoardType || record.request == Request::GetModulesId ||
        (record.request == Request::Read && record.offset == LUNDRA_MASTER_VERSION)) {
        return Phase::Report;
    }
    // The first register request after the board's report begins the erase.
    const Phase start = current == Phase::Report ? Phase::Erase : current;
    switch (board.engine) {
    case Engine::Korvel:
        return korvel_phase(start, record);
    case Engine::Lundra:
        return lundra_phase(board, start, record);
    case Engine::Pellan:
        return pellan_phase(start, record);
    }
    // Reached only for an engine value outside the enum.
    return start;
}

} // namespace bench
