#include "sendmail.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "output.h"
#include "stop.h"
#include "timing.h"

// The attachment goes out in lines of 76 characters, the text of 57 bytes.
static const int LINE_LENGTH = 76;
// The picture is encoded and sent in blocks of this many bytes: a multiple
// of three, so that only the last block is padded, and big enough that a
// snapshot takes a few writes, not hundreds.
static const int BLOCK_SIZE = 57 * 1024;
static const int BLOCK64_SIZE = BLOCK_SIZE / 3 * 4;
static const int LINES_SIZE = BLOCK64_SIZE + BLOCK64_SIZE / LINE_LENGTH * 2 + 2;
// Bytes from the server are read this many at a time.
static const size_t IN_SIZE = 4096;
// While the connect is under way, a stop request is looked at this often.
static const int STOP_CHECK_MS = 100;

static const char MimeBase64[64] = {
    'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'M', 'N', 'O', 'P',
    'Q', 'R', 'S', 'T', 'U', 'V', 'W', 'X', 'Y', 'Z', 'a', 'b', 'c', 'd', 'e', 'f',
    'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p', 'q', 'r', 's', 't', 'u', 'v',
    'w', 'x', 'y', 'z', '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', '+', '/',
};

// The mail to send: the subject after "ORLU_VESK-", the type and the text
// of its first part, and the picture, attached as filename ".jpg" unless
// filename is null.
struct mail {
    const char *subject;
    const char *text_type;
    const char *text;
    const char *filename;
    const char *picture;
    size_t picture_size;
};

// The first part of a detection mail.
static const mail DETECTION = {nullptr, "text/html; charset=utf-8; Content-Transfer-Encoding: base64",
                               "ORLU-VESK", nullptr, nullptr, 0};

// One mail's conversation with the server: the socket, the one deadline,
// where it stands and why it failed, and its buffers.
struct session {
    int sock;
    // Whether a server that cannot be reached ends the program.
    bool fatal_connect;
    double deadline;        // on the monotonic clock
    mail_step step;
    mail_cause cause;
    int error;
    // The command or header line being sent.
    char command[MESSAGE_SIZE];
    // Bytes read from the server and not yet taken.
    char in[IN_SIZE];
    size_t in_start, in_len;
    // The reply line being read, then the last line read; cut at its end.
    char line[REPLY_LINE_SIZE];
    size_t line_len;
    // The bytes of the current reply line still to print, and how many
    // bytes of the reply were printed and not printed.
    char echo[REPLY_ECHO_LIMIT];
    size_t echo_len, echoed, hidden;
};

void error_handling(const char *message)
{
    complain("%s", message);
    finish_output();
    exit(1);
}

// Encodes a group of count (1 to 3) bytes, the missing ones zero, as four
// characters, "=" standing for each missing byte.
static void encode_group(const unsigned char input[3], int count, char *out)
{
    out[0] = MimeBase64[input[0] >> 2];
    out[1] = MimeBase64[((input[0] & 0x03) << 4) | (input[1] >> 4)];
    out[2] = count > 1 ? MimeBase64[((input[1] & 0x0f) << 2) | (input[2] >> 6)] : '=';
    out[3] = count > 2 ? MimeBase64[input[2] & 0x3f] : '=';
}

int base64_encode(const char *text, int numBytes, char **encodedText)
{
    int size = numBytes / 3 * 4 + (numBytes % 3 != 0 ? 4 : 0);
    const unsigned char *in = reinterpret_cast<const unsigned char *>(text);
    int whole = numBytes / 3 * 3;
    char *out;

    *encodedText = static_cast<char *>(malloc(size));
    if (*encodedText == nullptr && size > 0)
        error_handling("out of memory for the mail attachment\n");
    out = *encodedText;
    // Whole groups of three bytes, 24 bits each, first byte highest.
    for (int i = 0; i < whole; i += 3, out += 4) {
        unsigned group = in[i] << 16 | in[i + 1] << 8 | in[i + 2];
        out[0] = MimeBase64[group >> 18];
        out[1] = MimeBase64[group >> 12 & 0x3f];
        out[2] = MimeBase64[group >> 6 & 0x3f];
        out[3] = MimeBase64[group & 0x3f];
    }
    // The last one or two bytes, padded.
    if (whole < numBytes) {
        unsigned char input[3] = {0, 0, 0};
        memcpy(input, in + whole, numBytes - whole);
        encode_group(input, numBytes - whole, out);
    }
    return size;
}

static bool fail(session *s, mail_cause cause, int error = 0)
{
    s->cause = cause;
    s->error = error;
    return false;
}

// Milliseconds left until the session's deadline, at least 0.
static int ms_left(const session *s)
{
    double ms = -seconds_since(s->deadline) * 1000;

    return ms > 0 ? static_cast<int>(ms) : 0;
}

// Waits until the socket is ready for events (POLLIN or POLLOUT), at most
// until the deadline, after which the session fails with late.
static bool wait_for(session *s, short events, mail_cause late)
{
    struct pollfd p = {s->sock, events, 0};

    for (;;) {
        int left = ms_left(s);
        if (left == 0)
            return fail(s, late);
        int ready = poll(&p, 1, left);
        if (ready == -1 && errno == EINTR)
            continue;
        if (ready == -1)
            return fail(s, SMTP_FAILED, errno);
        if (ready == 1)
            return true;
    }
}

// The mail server cannot be reached: for a detection the program ends, as
// it always has; a notice fails as any mail does.
static bool unreachable(session *s, mail_cause cause, int error)
{
    if (s->fatal_connect)
        error_handling("connect() error!");
    return fail(s, cause, error);
}

// Connects to the mail server without blocking, so that neither a listener
// that never answers nor a signal can stretch or break the connect. Only a
// stop request ends the wait early: nothing has been sent yet.
static bool connect_server(session *s)
{
    struct sockaddr_in serv_addr;
    struct pollfd p;
    int one = 1, error = 0;
    socklen_t error_len = sizeof error;

    s->sock = socket(PF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s->sock == -1)
        error_handling("socket() error");
    // Each line goes out as it is written: without this, a header line
    // written right after another waits for the server's delayed ACK.
    setsockopt(s->sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    memset(&serv_addr, 0, sizeof serv_addr);
    serv_addr.sin_family = AF_INET;
    serv_addr.sin_addr.s_addr = htonl(INADDR_ANY);
    serv_addr.sin_port = htons(smtp_port);
    if (connect(s->sock, reinterpret_cast<struct sockaddr *>(&serv_addr), sizeof serv_addr) == 0)
        return true;
    if (errno != EINPROGRESS)
        return unreachable(s, SMTP_FAILED, errno);
    p = {s->sock, POLLOUT, 0};
    for (;;) {
        if (stop_requested())
            return fail(s, SMTP_STOPPED);
        int left = ms_left(s);
        if (left == 0)
            return unreachable(s, SMTP_TIMED_OUT, 0);
        int ready = poll(&p, 1, std::min(left, STOP_CHECK_MS));
        if (ready == 1)
            break;
        if (ready == -1 && errno != EINTR)
            return unreachable(s, SMTP_FAILED, errno);
    }
    if (getsockopt(s->sock, SOL_SOCKET, SO_ERROR, &error, &error_len) == -1)
        return unreachable(s, SMTP_FAILED, errno);
    return error == 0 || unreachable(s, SMTP_FAILED, error);
}

// Sends all len bytes before the deadline. A closed connection fails with
// its errno, and raises no SIGPIPE.
static bool send_all(session *s, const char *buf, size_t len)
{
    while (len > 0) {
        ssize_t n = send(s->sock, buf, len, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n == -1 && errno == EINTR)
            continue;
        if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait_for(s, POLLOUT, SMTP_STALLED))
                return false;
            continue;
        }
        if (n <= 0)
            return fail(s, SMTP_FAILED, n == 0 ? EPIPE : errno);
        buf += n;
        len -= n;
    }
    return true;
}

// Prints the format into the session's command buffer and sends it.
__attribute__((format(printf, 2, 3)))
static bool send_text(session *s, const char *format, ...)
{
    va_list args;

    va_start(args, format);
    vsnprintf(s->command, sizeof s->command, format, args);
    va_end(args);
    return send_all(s, s->command, strlen(s->command));
}

// Takes the next byte from the server, reading more when none is left,
// before the deadline: however fast the server keeps sending, the deadline
// ends the reply.
static bool take_byte(session *s, char *c)
{
    while (s->in_start == s->in_len) {
        if (!wait_for(s, POLLIN, SMTP_TIMED_OUT))
            return false;
        ssize_t n = recv(s->sock, s->in, sizeof s->in, MSG_DONTWAIT);
        if (n == 0)
            return fail(s, SMTP_CLOSED);
        if (n == -1 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
            return fail(s, SMTP_FAILED, errno);
        s->in_start = 0;
        s->in_len = n > 0 ? n : 0;
    }
    *c = s->in[s->in_start++];
    return true;
}

// Writes len bytes of text into out (4 * len + 1 chars) with every byte
// that is not printable ASCII, and the backslash, shown as \xNN; returns
// out.
static const char *escape(const char *text, size_t len, char *out)
{
    char *o = out;

    for (size_t i = 0; i < len; i++) {
        unsigned char c = text[i];
        if (c >= 0x20 && c < 0x7f && c != '\\')
            *o++ = c;
        else
            o += snprintf(o, 5, "\\x%02x", c);
    }
    *o = 0;
    return out;
}

// Prints the reply line taken so far, escaped, with its own line end when
// it came whole, with a line feed when it was cut.
static void echo_line(session *s)
{
    char shown[4 * REPLY_ECHO_LIMIT + 1];
    size_t len = s->echo_len;
    const char *end = "\n";

    if (len == 0)
        return;
    if (len >= 2 && s->echo[len - 2] == '\r' && s->echo[len - 1] == '\n') {
        len -= 2;
        end = "\r\n";
    } else if (s->echo[len - 1] == '\n') {
        len--;
    }
    say("%s%s", escape(s->echo, len, shown), end);
    s->echo_len = 0;
}

// A reply line is three digits, then a space, a "-" or its end.
static bool valid_line(const session *s)
{
    for (int i = 0; i < 3; i++)
        if (s->line_len <= static_cast<size_t>(i) || s->line[i] < '0' || s->line[i] > '9')
            return false;
    return s->line_len == 3 || s->line[3] == ' ' || s->line[3] == '-';
}

// Reads the lines of one reply up to its last, printing each (at most
// REPLY_ECHO_LIMIT bytes of the reply) before the next is read. Every line
// carries the code of the first: one that does not makes the reply
// invalid. The last line, without its line end, stays in s->line.
static bool read_lines(session *s)
{
    char c, code[3];
    bool first = true;

    for (;;) {
        s->line_len = 0;
        do {
            if (!take_byte(s, &c))
                return false;
            if (s->echoed < REPLY_ECHO_LIMIT) {
                s->echo[s->echo_len++] = c;
                s->echoed++;
            } else {
                s->hidden++;
            }
            if (c != '\n' && s->line_len < REPLY_LINE_SIZE - 1)
                s->line[s->line_len++] = c;
        } while (c != '\n');
        echo_line(s);
        if (s->line_len > 0 && s->line[s->line_len - 1] == '\r')
            s->line_len--;
        s->line[s->line_len] = 0;
        if (!valid_line(s) || (!first && memcmp(s->line, code, sizeof code) != 0))
            return fail(s, SMTP_INVALID);
        memcpy(code, s->line, sizeof code);
        first = false;
        if (s->line_len == 3 || s->line[3] == ' ')
            return true;
    }
}

// Reads one whole reply; whatever ends it, what was printed of it ends in
// a line end, and a line says how much was not printed.
static bool read_reply(session *s)
{
    bool whole;

    s->echo_len = s->echoed = s->hidden = 0;
    whole = read_lines(s);
    if (!whole)
        s->line[s->line_len] = 0;
    echo_line(s);
    if (s->hidden > 0)
        say("[%zu more bytes of the reply not shown]\n", s->hidden);
    return whole;
}

// Reads a reply and checks its code against the one the step expects, or
// the other one it also takes.
static bool expect_reply(session *s, int code, int other)
{
    if (!read_reply(s))
        return false;
    int got = atoi(s->line);
    return got == code || got == other || fail(s, SMTP_REFUSED);
}

// Copies len characters of base64 text into out, with a line end wherever
// a line of the attachment is full and more text follows. *column counts
// the characters on the current line. Returns the length written.
static int break_lines(const char *text, int len, int *column, char *out)
{
    int n = 0;

    while (len > 0) {
        if (*column == LINE_LENGTH) {
            out[n++] = '\r';
            out[n++] = '\n';
            *column = 0;
        }
        int piece = std::min(LINE_LENGTH - *column, len);
        memcpy(out + n, text, piece);
        n += piece;
        text += piece;
        len -= piece;
        *column += piece;
    }
    return n;
}

// Sends the picture as base64, one block at a time, with no line end after
// the last line.
static bool send_attachment(session *s, const mail &m)
{
    char lines[LINES_SIZE];
    char *message64 = nullptr;
    int column = 0;

    for (size_t sent = 0; sent < m.picture_size; sent += BLOCK_SIZE) {
        int str_len = static_cast<int>(std::min<size_t>(BLOCK_SIZE, m.picture_size - sent));
        int str_len64 = base64_encode(m.picture + sent, str_len, &message64);
        int n = break_lines(message64, str_len64, &column, lines);
        free(message64);
        message64 = nullptr;
        if (!send_all(s, lines, n))
            return false;
    }
    return true;
}

// Sends the part that carries the picture, up to the line end after it.
static bool send_picture(session *s, const mail &m)
{
    return send_text(s, "--boundary\r\n") &&
           send_text(s, "Content-Disposition: attachment; filename=\"%s.jpg\"\r\n", m.filename) &&
           send_text(s, "Content-Type: image/jpeg; name=\"%s.jpg\"\r\n", m.filename) &&
           send_text(s, "Content-Transfer-Encoding: base64\r\n\r\n") && send_attachment(s, m) &&
           send_text(s, "\r\n");
}

// Sends the message. The socket is corked meanwhile, so that its many small
// writes leave in full segments.
static bool send_message(session *s, const mail &m)
{
    int on = 1, off = 0;
    bool sent;

    setsockopt(s->sock, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
    sent = send_text(s, "From: %s\r\n", sender_address) &&
           send_text(s, "To: %s\r\n", recipient_address) &&
           send_text(s, "Subject: %s%s\r\n", SUBJECT_PREFIX, m.subject) &&
           send_text(s, "Content-Type: multipart/mixed; boundary=\"boundary\"\r\n") &&
           send_text(s, "Mime-Version: 1.0\r\n") &&
           send_text(s, "\r\n") &&
           send_text(s, "--boundary\r\nContent-Type: %s\r\n", m.text_type) &&
           send_text(s, "\r\n") && send_all(s, m.text, strlen(m.text)) &&
           send_text(s, "\r\n") && (m.filename == nullptr || send_picture(s, m)) &&
           send_text(s, "--boundary--\r\n");
    setsockopt(s->sock, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
    return sent;
}

// Runs the dialogue from the connect to the reply after the data; when it
// fails, the session says where and why.
static bool run_dialogue(session *s, const mail &m)
{
    s->step = STEP_CONNECT;
    if (!connect_server(s))
        return false;
    s->step = STEP_GREETING;
    if (!expect_reply(s, 220, 220))
        return false;
    s->step = STEP_HELO;
    if (!send_text(s, "HELO %s\r\n", helo_domain) || !expect_reply(s, 250, 250))
        return false;
    s->step = STEP_MAIL;
    if (!send_text(s, "MAIL From: <%s>\r\n", sender_address) || !expect_reply(s, 250, 250))
        return false;
    s->step = STEP_RCPT;
    if (!send_text(s, "RCPT To: <%s>\r\n", recipient_address) || !expect_reply(s, 250, 251))
        return false;
    s->step = STEP_DATA;
    if (!send_text(s, "DATA\r\n") || !expect_reply(s, 354, 354))
        return false;
    s->step = STEP_MESSAGE;
    if (!send_message(s, m))
        return false;
    s->step = STEP_END_OF_DATA;
    return send_text(s, ".\r\n") && expect_reply(s, 250, 250);
}

// How the session ended, into ended: for a refusal, with the reply's code
// and the enhanced status code that starts its text, when it has one
// ("5.1.1": the class, then a subject and a detail of 1 to 3 digits).
static void tell_end(const session *s, bool sent, mail_end *ended)
{
    *ended = {sent ? SMTP_TAKEN : s->cause, s->step, s->error, 0, ""};
    if (sent || s->cause != SMTP_REFUSED)
        return;
    ended->code = atoi(s->line);
    const char *status = s->line + 4;
    size_t len = s->line_len > 4 ? strcspn(status, " ") : 0;
    unsigned klass, subject, detail;
    int used = 0;
    if (len > 0 && len < sizeof ended->status &&
        sscanf(status, "%1u.%3u.%3u%n", &klass, &subject, &detail, &used) == 3 &&
        static_cast<size_t>(used) == len && status[0] == s->line[0] &&
        strspn(status, "0123456789.") == len)
        snprintf(ended->status, sizeof ended->status, "%.*s", static_cast<int>(len), status);
}

static const char *const STEP_NAMES[] = {"connect", "greeting", "HELO", "MAIL",
                                          "RCPT", "DATA", "message", "end of data"};

const char *step_name(mail_step step)
{
    return STEP_NAMES[step];
}

// What each way a mail ends but taken means, as a format that takes the
// mail's seconds (the errno's text says a failed system call).
static const struct {
    mail_cause cause;
    const char *means;
} CAUSES[] = {
    {SMTP_REFUSED, "the mail server refused it"},
    {SMTP_TIMED_OUT, "the mail timed out after %d s waiting for the mail server"},
    {SMTP_STALLED, "the mail timed out after %d s, the mail server stopped reading"},
    {SMTP_CLOSED, "the mail server closed the connection"},
    {SMTP_INVALID, "invalid reply from the mail server"},
    {SMTP_STOPPED, "the alarm was asked to stop"},
};

void say_mail_end(const mail_end &ended, char *text, size_t size)
{
    char means[128];

    snprintf(means, sizeof means, "%s", strerror(ended.error));
    for (const auto &c : CAUSES)
        if (c.cause == ended.cause)
            snprintf(means, sizeof means, c.means, smtp_timeout);
    snprintf(text, size, "%s at %s", means, step_name(ended.step));
}

// One line on standard error for a mail that did not go out: what its end
// means, and the reply that refused it, or the line that was no reply.
static void report_unsent(const char *full_filename, const mail_end &ended, const session *s)
{
    char means[256], line[4 * REPLY_LINE_SIZE];

    say_mail_end(ended, means, sizeof means);
    escape(s->line, s->line_len, line);
    if (ended.cause == SMTP_REFUSED)
        complain("mail of %s not sent: %s: %s\n", full_filename, means, line);
    else if (ended.cause == SMTP_INVALID)
        complain("mail of %s not sent: %s: \"%s\"\n", full_filename, means, line);
    else
        complain("mail of %s not sent: %s\n", full_filename, means);
}

// Takes leave of a server that is still listening, within the deadline:
// after a refusal its reply to QUIT is read, after an invalid reply not.
static void quit(session *s, bool read_answer)
{
    if (send_text(s, "QUIT\r\n") && read_answer)
        read_reply(s);
}

// Sends one mail within one deadline; label names it in the report of a
// failure. Returns 0 when the server took it, -1 if not; says how it ended
// into *ended when that is not null.
static int send_one_mail(const mail &m, const char *label, bool fatal_connect, mail_end *ended)
{
    session s = {};
    mail_end end;

    say("%s\n", label);
    s.sock = -1;
    s.fatal_connect = fatal_connect;
    s.deadline = monotonic_now() + smtp_timeout;
    bool sent = run_dialogue(&s, m);
    tell_end(&s, sent, &end);
    if (ended != nullptr)
        *ended = end;
    if (sent) {
        close(s.sock);
        return 0;
    }
    report_unsent(label, end, &s);
    if (s.cause == SMTP_REFUSED || s.cause == SMTP_INVALID)
        quit(&s, s.cause == SMTP_REFUSED);
    if (s.sock != -1)
        close(s.sock);
    return -1;
}

int sendmail(const char *subject, const char *filename, const char *full_filename,
             const char *picture, size_t picture_size)
{
    mail m = DETECTION;

    m.subject = subject;
    m.filename = filename;
    m.picture = picture;
    m.picture_size = picture_size;
    return send_one_mail(m, full_filename, true, nullptr);
}

int send_notice(const char *subject, const char *label, const char *text, const char *filename,
                const char *picture, size_t picture_size, mail_end *ended)
{
    const mail m = {subject, "text/plain; charset=utf-8", text, filename, picture, picture_size};

    return send_one_mail(m, label, false, ended);
}
