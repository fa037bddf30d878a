// The alert mail: one snapshot sent as a MIME attachment through the mail
// server on this computer.
#pragma once

#include <algorithm>
#include <cstddef>

#include "config.h"

// Every command and header line fits, however long the mail settings are:
// the longest is "MAIL From: <" address ">\r\n".
constexpr size_t MESSAGE_SIZE = std::max<size_t>(
    1024, sizeof "MAIL From: <>\r\n" - 1 +
              std::max({sizeof sender_address, sizeof recipient_address, sizeof helo_domain}));

// What the subject of every mail begins with.
constexpr char SUBJECT_PREFIX[] = "ORLU_VESK-";

// The last line of a reply is kept up to this many chars, for the report
// of a refusal or an invalid reply.
constexpr size_t REPLY_LINE_SIZE = 1024;

// Of each reply, at most this many bytes are printed; a line then says how
// many more were not.
constexpr size_t REPLY_ECHO_LIMIT = 2048;

// Mails the JPEG picture (picture_size bytes) of the snapshot full_filename
// (saved there, or not when the disk refused it), with the subject
// "ORLU_VESK-" subject, as the attachment filename ".jpg". The whole mail,
// from the connect to the last reply, takes at most smtp_timeout seconds.
// subject may be at most 1003 characters and filename at most 974. Returns
// 0 when the mail server took the mail; otherwise one line on standard
// error says why not, and it returns -1. Exits with status 1 when the mail
// server cannot be reached, unless a stop was asked for meanwhile.
int sendmail(const char *subject, const char *filename, const char *full_filename,
             const char *picture, size_t picture_size);

// How a mail ended: the server took it, or why not.
enum mail_cause {
    SMTP_TAKEN,
    SMTP_REFUSED,    // a reply with another code than the step expects
    SMTP_TIMED_OUT,  // the deadline passed while waiting for a reply
    SMTP_STALLED,    // the deadline passed while the server took no more bytes
    SMTP_CLOSED,     // the server closed the connection
    SMTP_INVALID,    // a reply line that is not one
    SMTP_STOPPED,    // a stop was asked for before the connection was made
    SMTP_FAILED,     // a system call failed: error says why
};

// How a detection's mail went: out, failed, or held back by the mail gap
// (not sent).
enum mail_outcome { MAIL_SENT, MAIL_FAILED, MAIL_HELD };

// The steps of a mail, in order: the connect, the greeting, the replies to
// HELO, MAIL, RCPT and DATA, the message, and the reply after its end.
enum mail_step {
    STEP_CONNECT,
    STEP_GREETING,
    STEP_HELO,
    STEP_MAIL,
    STEP_RCPT,
    STEP_DATA,
    STEP_MESSAGE,
    STEP_END_OF_DATA,
};

// A step's name, as the lines say it: "connect", "greeting", "HELO",
// "MAIL", "RCPT", "DATA", "message", "end of data".
const char *step_name(mail_step step);

// How a mail ended, the step it was at, for SMTP_FAILED the errno, and for
// SMTP_REFUSED the reply's code and its enhanced status code ("5.1.1";
// empty when the reply has none).
struct mail_end {
    mail_cause cause;
    mail_step step;
    int error;
    int code;
    char status[12];
};

// What the end of a mail that did not go out means, and the step it came
// at, into text: "the mail server closed the connection at DATA". The
// alarm's line and cctv-test-mail's say it in these words.
void say_mail_end(const mail_end &ended, char *text, size_t size);

// Mails a notice of the alarm with the subject "ORLU_VESK-" subject and
// the text (lines ended by CRLF) as its first part, and the JPEG picture
// as the attachment filename ".jpg" when filename is not null. Prints label
// first, as a detection prints its path, and names it in the line of a
// failure. Never ends the program: a server that cannot be reached is a
// failure like any other. Returns 0 when the mail server took it, -1 if
// not; when ended is not null, says there how it ended.
int send_notice(const char *subject, const char *label, const char *text, const char *filename,
                const char *picture, size_t picture_size, mail_end *ended = nullptr);

// Writes message to standard error as it is and exits with status 1.
[[noreturn]] void error_handling(const char *message);

// Stores the base64 text of numBytes bytes of text, without terminator or
// line breaks, in a new buffer at *encodedText (the caller frees it) and
// returns its length.
int base64_encode(const char *text, int numBytes, char **encodedText);
