// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// Boards the state folder knows of that did not answer.
#include "unreachable_board.h"

#include <cerrno>
#include <cstring>

#include "zirn.h"

namespace {

// Why the board did not answer: the open that failed comes first, since a
// request on a node that was never opened fails for that reason alone.
std::string unreachable_error(uint8_t index, int requestResult, int requestError) {
    const int openError = _boardOpenErrors[index];
    if (openError == ENOENT) {
        return UNREACHABLE_NODE_MISSING;
    }
    if (openError != 0) {
        return std::strerror(openError);
    }
    // A driver that carried the request out and answered another number
    // than 0 left errno as it was: its answer is all there is to tell.
    if (requestResult > 0) {
        return "the driver answered " + std::to_string(requestResult);
    }
    return std::strerror(requestError);
}

// The record as it stands: the board's type is unknown, so no record can
// be told stale (of a board since replaced); it counts until the board
// answers again or its file is removed.
RecordLookup record_of_unknown_board(uint8_t index) {
    RecordLookup lookup = find_unfinished_update(index, 0);
    if (lookup.state == RecordState::Stale) {
        lookup.state = RecordState::Recorded;
    }
    return lookup;
}

uint32_t recorded_type(const UnreachableBoard &board) {
    if (board.history.state == HistoryState::Read && !board.history.entries.empty()) {
        return board.history.entries.front().boardType;
    }
    return board.unfinished.state == RecordState::Recorded ? board.unfinished.record.boardType : 0;
}

} // namespace

std::optional<UnreachableBoard> find_unreachable_board(uint8_t index, int requestResult,
                                                       int requestError) {
    UnreachableBoard board;
    board.index = index;
    board.unfinished = record_of_unknown_board(index);
    board.history = read_board_history(index);
    if (board.unfinished.state == RecordState::None &&
        board.history.state == HistoryState::Missing) {
        return std::nullopt;
    }
    board.node = board_node_path(index);
    board.error = unreachable_error(index, requestResult, requestError);
    board.inProgress = board.unfinished.state == RecordState::Recorded &&
                       update_in_progress(board.unfinished.record);
    board.recordedType = recorded_type(board);
    return board;
}

nlohmann::ordered_json unreachable_board_json(const UnreachableBoard &board) {
    nlohmann::ordered_json json;
    json["index"] = board.index;
    json["node"] = board.node;
    json["error"] = board.error;
    json["unfinished_update"] = unfinished_update_json(board.unfinished);
    return json;
}
