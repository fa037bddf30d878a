// The alert mail: one snapshot sent as a MIME attachment through the mail
// server on this computer.
#pragma once

#include <algorithm>
#include <cstddef>

#include "config.h"

// Every command and header line fits, however long the mail settings are:
// the longest is "MAIL From: <" address ">\n".
constexpr size_t MESSAGE_SIZE = std::max<size_t>(
    1024, sizeof "MAIL From: <>\n" - 1 +
              std::max({sizeof sender_address, sizeof recipient_address, sizeof helo_domain}));

// The last line of a reply is kept up to this many chars, for the report
// of a refusal.
constexpr size_t REPLY_LINE_SIZE = 1024;

// Mails the JPEG picture (picture_size bytes) of the snapshot full_filename
// (saved there, or not when the disk refused it), with the subject
// "ORLU_VESK-" subject, as the attachment filename ".jpg".
// subject may be at most 1003 characters and filename at most 974. Returns
// 0; a mail that fails or is refused after the connection is reported on
// standard error. Exits with status 1 when the mail server cannot be
// reached.
int sendmail(const char *subject, const char *filename, const char *full_filename,
             const char *picture, size_t picture_size);

// Writes message to standard error as it is and exits with status 1.
[[noreturn]] void error_handling(const char *message);

// Stores the base64 text of numBytes bytes of text, without terminator or
// line breaks, in a new buffer at *encodedText (the caller frees it) and
// returns its length.
int base64_encode(const char *text, int numBytes, char **encodedText);
