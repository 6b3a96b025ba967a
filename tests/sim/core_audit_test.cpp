// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// The rack's system log: the datagrams that programs send to /dev/log, as
// the rack's audit.log keeps them.
#include "audit.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zirnsim {
namespace {

// Each datagram either becomes the line a syslog file would hold, facility.severity then the tag
// with its optional pid and the message, with the timestamp dropped, or is refused as nullopt.
TEST(AuditDatagramTest, KeepsWhatASyslogFileKeepsOfEachForm) {
    struct Case {
        const char *what;
        std::string datagram;
        std::optional<std::string> line;
    };
    // The priority is facility times eight plus severity: 13 is 1*8+5, user.notice; 134 is 16*8+6,
    // local0.info; 191 (23*8+7) is the largest, so 192 is refused. A priority below 8 has facility
    // zero and comes out as user. An inner line end becomes #012, and a trailing one is dropped.
    const Case cases[] = {
        {"notice with a pid", "<13>Dec 15 17:46:37 setzirn[4242]: event=start board=0",
         "user.notice setzirn[4242]: event=start board=0"},
        {"error, day below ten", "<11>Jan  1 00:00:25 setzirn[7]: event=end exit=4",
         "user.err setzirn[7]: event=end exit=4"},
        {"no pid", "<13>Dec 15 17:46:37 setzirn: x", "user.notice setzirn: x"},
        {"no facility: user", "<5>Dec 15 17:46:37 tool: x", "user.notice tool: x"},
        {"another facility", "<134>Dec 15 17:46:37 tool[1]: x", "local0.info tool[1]: x"},
        {"a line end inside", "<13>Dec 15 17:46:37 tool: a\nb\n", "user.notice tool: a#012b"},
        {"an empty message", "<13>Dec 15 17:46:37 tool: ", "user.notice tool: "},
        {"no priority", "Dec 15 17:46:37 tool: x", std::nullopt},
        {"priority unclosed", "<13Dec 15 17:46:37 tool: x", std::nullopt},
        {"priority no number", "<x>Dec 15 17:46:37 tool: x", std::nullopt},
        {"priority too large", "<192>Dec 15 17:46:37 tool: x", std::nullopt},
        {"no time", "<13>setzirn[1]: x", std::nullopt},
        {"no colon", "<13>Dec 15 17:46:37 setzirn[1] x", std::nullopt},
        {"pid no number", "<13>Dec 15 17:46:37 setzirn[x]: x", std::nullopt},
    };
    // The case's label names the form that failed.
    for (const Case &c : cases) {
        EXPECT_EQ(audit_line_of_datagram(c.datagram), c.line) << c.what;
    }
}

} // namespace
} // namespace zirnsim
