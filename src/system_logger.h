// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// The sender of records to the system logger.
#ifndef SETZIRN_SYSTEM_LOGGER_H
#define SETZIRN_SYSTEM_LOGGER_H

#include <string_view>

// Sends one message to the system logger (ident "setzirn", facility user)
// at a syslog priority (LOG_NOTICE...), or drops it: it never prints, fails
// or stops the run. With no system logger listening, or one that does not
// take the message within a short, bounded wait, the message is lost. The
// connection lives only as long as one message.
void send_to_system_logger(int priority, std::string_view message);

#endif // SETZIRN_SYSTEM_LOGGER_H
