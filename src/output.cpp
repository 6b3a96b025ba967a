// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// Output of a run: the report lines, the warning and failure lines, and the
// JSON document of a JSON run.
#include "output.h"

#include "exit_codes.h"

#include <cstdarg>
#include <optional>
#include <string>

namespace {

// Version of the documents' layout. Members may be added within one
// version; none is renamed, removed or given another meaning.
constexpr int JSON_SCHEMA = 1;
constexpr int JSON_INDENT = 2;

struct Output {
    std::optional<JsonDocument> document; // a JSON run's document, filled as the run goes
    std::string failureLines;             // a JSON run's failure lines, for its error
};

// One run's output. main starts each run with a fresh one.
Output output;

std::string format_text(const char *format, va_list arguments) {
    va_list count;
    va_copy(count, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, count);
    va_end(count);
    if (length <= 0) {
        return {};
    }
    std::string text(static_cast<size_t>(length), '\0');
    std::vsnprintf(text.data(), text.size() + 1, format, arguments);
    return text;
}

} // namespace

void reset_output() {
    output = Output{};
}

void start_json_output() {
    output.document = JsonDocument::object();
    json_document()["schema"] = JSON_SCHEMA;
}

void discard_json_document() {
    output.document.reset();
}

bool json_output() {
    return output.document.has_value();
}

JsonDocument &json_document() {
    return *output.document;
}

// A line of a report: on standard output in text mode, left out of a JSON
// run, whose document carries the same facts.
[[gnu::format(printf, 1, 2)]] void print_report(const char *format, ...) {
    if (json_output()) {
        return;
    }
    va_list arguments;
    va_start(arguments, format);
    std::vprintf(format, arguments);
    va_end(arguments);
}

// A warning or failure line: in text mode on `textStream` with its
// decoration, as it always was; in a JSON run on standard error, plain, and
// a failure line is kept for the document's error.
[[gnu::format(printf, 4, 5)]] void print_diagnostic(LineKind kind, FILE *textStream,
                                                    const LineDecoration &decoration,
                                                    const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const std::string line = format_text(format, arguments);
    va_end(arguments);
    if (!json_output()) {
        std::fprintf(textStream, "%s%s%s", decoration.before, line.c_str(), decoration.after);
        return;
    }
    std::fputs(line.c_str(), stderr);
    if (kind == LineKind::Failure) {
        output.failureLines += line;
    }
}

// A plain failure line, on `textStream` in text mode.
[[gnu::format(printf, 2, 3)]] void print_failure(FILE *textStream, const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const std::string line = format_text(format, arguments);
    va_end(arguments);
    print_diagnostic(LineKind::Failure, textStream, PLAIN_LINE, "%s", line.c_str());
}

// Starts a JSON run's document; every document begins with its schema.
// Writes the JSON run's document. A run that ended with a failure carries
// the failure's exit code and lines. Bytes of a path that are not UTF-8 are
// replaced, so that no input keeps the document from being written.
void write_json_document(int exitCode) {
    // A board that differs from its images is an answer, not a failure: the
    // verify member tells it. A read that a board's records refuse (6 too)
    // has only its failure line to tell why.
    if (exitCode != EXIT_DONE &&
        (exitCode != EXIT_VERIFY_DIFFERS || !output.failureLines.empty())) {
        std::string message = output.failureLines;
        while (!message.empty() && message.back() == '\n') {
            message.pop_back();
        }
        json_document()["error"] = {{"exit", exitCode}, {"message", message}};
    }
    const std::string text =
        json_document().dump(JSON_INDENT, ' ', false, JsonDocument::error_handler_t::replace);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
}
