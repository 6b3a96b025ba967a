// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// Output of a run.
//
// Text mode prints the reports as they always were. With --json, standard
// output carries one JSON document, written when the run ends, whatever
// happens, and nothing else: a script reads it whole. The report lines are
// then left out, and the warnings and failure lines that text mode prints
// go to standard error, without colour; the failure lines also make the
// document's error message.
#ifndef SETZIRN_OUTPUT_H
#define SETZIRN_OUTPUT_H

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>

using JsonDocument = nlohmann::ordered_json;

inline constexpr const char *COLOUR_YELLOW = "\33[0;33m";
inline constexpr const char *COLOUR_RESET = "\33[0m";

// What text mode puts around a warning or failure line: a colour, and for
// the TTL warning an empty line in front. A JSON run writes the line alone.
struct LineDecoration {
    const char *before;
    const char *after;
};
inline constexpr LineDecoration PLAIN_LINE = {"", ""};
inline constexpr LineDecoration YELLOW_LINE = {COLOUR_YELLOW, COLOUR_RESET};
inline constexpr LineDecoration RED_LINE_AFTER_AN_EMPTY_ONE = {"\33[0;31m\n", COLOUR_RESET};

enum class LineKind : uint8_t {
    Warning, // the run goes on
    Failure, // tells why the run ends with its exit code
};

// Starts a run's output afresh: text mode, no failure lines.
void reset_output();
// Starts a JSON run's document; every document begins with its schema.
void start_json_output();
// Drops the JSON run's document: the help and the version text are the
// whole output, --json or not.
void discard_json_document();
bool json_output();
JsonDocument &json_document();

// A line of a report: on standard output in text mode, left out of a JSON
// run, whose document carries the same facts.
[[gnu::format(printf, 1, 2)]] void print_report(const char *format, ...);
// A warning or failure line: in text mode on `textStream` with its
// decoration, as it always was; in a JSON run on standard error, plain, and
// a failure line is kept for the document's error.
[[gnu::format(printf, 4, 5)]] void print_diagnostic(LineKind kind, FILE *textStream,
                                                    const LineDecoration &decoration,
                                                    const char *format, ...);
// A plain failure line, on `textStream` in text mode.
[[gnu::format(printf, 2, 3)]] void print_failure(FILE *textStream, const char *format, ...);

// Writes the JSON run's document. A run that ended with a failure carries
// the failure's exit code and lines. Bytes of a path that are not UTF-8 are
// replaced, so that no input keeps the document from being written.
void write_json_document(int exitCode);

#endif // SETZIRN_OUTPUT_H
