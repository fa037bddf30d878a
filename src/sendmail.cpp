#include "sendmail.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// A reply is read in pieces of at most this many bytes.
static const int REPLY_SIZE = 1023;
// The attachment goes out in lines of 76 characters, the text of 57 bytes.
static const int LINE_LENGTH = 76;
// The picture is encoded and sent in blocks of this many bytes: a multiple
// of three, so that only the last block is padded, and big enough that a
// snapshot takes a few writes, not hundreds.
static const int BLOCK_SIZE = 57 * 1024;
static const int BLOCK64_SIZE = BLOCK_SIZE / 3 * 4;
static const int LINES_SIZE = BLOCK64_SIZE + BLOCK64_SIZE / LINE_LENGTH + 1;

static const char MimeBase64[64] = {
    'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'M', 'N', 'O', 'P',
    'Q', 'R', 'S', 'T', 'U', 'V', 'W', 'X', 'Y', 'Z', 'a', 'b', 'c', 'd', 'e', 'f',
    'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p', 'q', 'r', 's', 't', 'u', 'v',
    'w', 'x', 'y', 'z', '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', '+', '/',
};

// How a dialogue ended: the server took the mail; a read or write failed
// (errno says why); or the server answered a step with another code than
// the one the step expects.
enum mail_result { MAIL_SENT, MAIL_FAILED, MAIL_REFUSED };

void error_handling(const char *message)
{
    fputs(message, stderr);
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

// Writes all len bytes, continuing partial and interrupted writes. A
// closed connection fails with errno set, and raises no SIGPIPE.
static bool write_all(int sock, const char *buf, size_t len)
{
    while (len > 0) {
        ssize_t n = send(sock, buf, len, MSG_NOSIGNAL);
        if (n == -1 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        buf += n;
        len -= n;
    }
    return true;
}

// Prints the format into message and sends it.
static bool send_vtext(int sock, char *message, const char *format, va_list args)
{
    vsnprintf(message, MESSAGE_SIZE, format, args);
    return write_all(sock, message, strlen(message));
}

__attribute__((format(printf, 3, 4)))
static bool send_text(int sock, char *message, const char *format, ...)
{
    va_list args;
    bool sent;

    va_start(args, format);
    sent = send_vtext(sock, message, format, args);
    va_end(args);
    return sent;
}

// Milliseconds left until deadline on the monotonic clock, at least 0.
static int ms_until(const struct timespec &deadline)
{
    struct timespec now;

    clock_gettime(CLOCK_MONOTONIC, &now);
    long ms = (deadline.tv_sec - now.tv_sec) * 1000 + (deadline.tv_nsec - now.tv_nsec) / 1000000;
    return ms > 0 ? static_cast<int>(ms) : 0;
}

// Waits until the deadline for bytes from the server and peeks at most
// REPLY_SIZE of them into message, leaving them unread; returns their
// count. Fails with errno EAGAIN when nothing came in time, 0 when the
// server has closed the connection, or that of the failed read.
static ssize_t peek_reply(int sock, char *message, const struct timespec &deadline)
{
    struct pollfd in = {sock, POLLIN, 0};

    for (;;) {
        int ready = poll(&in, 1, ms_until(deadline));
        if (ready == -1 && errno == EINTR)
            continue;
        if (ready == -1)
            return -1;
        if (ready == 0) {
            errno = EAGAIN;
            return -1;
        }
        ssize_t n = recv(sock, message, REPLY_SIZE, MSG_PEEK | MSG_DONTWAIT);
        if (n == -1 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n == 0)
            errno = 0;
        return n > 0 ? n : -1;
    }
}

// Reads one whole reply and prints its bytes as they arrive: its lines up
// to the first whose code is not followed by "-", and not a byte after
// that. Leaves that last line, without its line end, in reply (a longer
// line than REPLY_LINE_SIZE is cut). The whole reply must come within the
// time-out; fails as peek_reply does.
static bool read_reply(int sock, char *message, char *reply)
{
    struct timespec deadline;
    size_t line_len = 0;
    bool complete = false;

    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += smtp_timeout;
    while (!complete) {
        ssize_t str_len = peek_reply(sock, message, deadline), taken = 0;
        if (str_len == -1)
            return false;
        while (taken < str_len && !complete) {
            char c = message[taken++];
            if (c != '\n') {
                if (line_len < REPLY_LINE_SIZE - 1)
                    reply[line_len++] = c;
                continue;
            }
            if (line_len > 0 && reply[line_len - 1] == '\r')
                line_len--;
            reply[line_len] = 0;
            complete = line_len < 4 || reply[3] != '-';
            line_len = 0;
        }
        // Takes just what was peeked: it is there, so this neither waits
        // nor comes up short.
        recv(sock, message, taken, MSG_DONTWAIT);
        fwrite(message, 1, taken, stdout);
    }
    return true;
}

// The code that begins a reply's last line, or -1 when it has none.
static int reply_code(const char *reply)
{
    for (int i = 0; i < 3; i++)
        if (!isdigit(static_cast<unsigned char>(reply[i])))
            return -1;
    if (reply[3] != ' ' && reply[3] != 0)
        return -1;
    return atoi(reply);
}

// Reads a reply and checks its code against the one the step expects, or
// the other one it also takes.
static mail_result expect_reply(int sock, char *message, char *reply, int code, int other)
{
    if (!read_reply(sock, message, reply))
        return MAIL_FAILED;
    int got = reply_code(reply);
    return got == code || got == other ? MAIL_SENT : MAIL_REFUSED;
}

// Sends a command line, printed from the format into message, and checks
// its reply as expect_reply does.
__attribute__((format(printf, 6, 7)))
static mail_result command(int sock, char *message, char *reply, int code, int other,
                           const char *format, ...)
{
    va_list args;
    bool sent;

    va_start(args, format);
    sent = send_vtext(sock, message, format, args);
    va_end(args);
    if (!sent)
        return MAIL_FAILED;
    return expect_reply(sock, message, reply, code, other);
}

// Copies len characters of base64 text into out, with a line feed wherever
// a line of the attachment is full and more text follows. *column counts
// the characters on the current line. Returns the length written.
static int break_lines(const char *text, int len, int *column, char *out)
{
    int n = 0;

    while (len > 0) {
        if (*column == LINE_LENGTH) {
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

// Sends the picture as base64, one block at a time, with no line feed
// after the last line.
static bool send_attachment(int sock, const char *picture, size_t picture_size)
{
    char lines[LINES_SIZE];
    char *message64 = nullptr;
    int column = 0;

    for (size_t sent = 0; sent < picture_size; sent += BLOCK_SIZE) {
        int str_len = static_cast<int>(std::min<size_t>(BLOCK_SIZE, picture_size - sent));
        int str_len64 = base64_encode(picture + sent, str_len, &message64);
        int n = break_lines(message64, str_len64, &column, lines);
        free(message64);
        message64 = nullptr;
        if (!write_all(sock, lines, n))
            return false;
    }
    return true;
}

// Sends the message. The socket is corked meanwhile, so that its many small
// writes leave in full segments.
static bool send_message(int sock, const char *picture, size_t picture_size, const char *subject,
                         const char *filename, char *message)
{
    int on = 1, off = 0;
    bool sent;

    setsockopt(sock, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
    sent = send_text(sock, message, "From: %s\n", sender_address) &&
           send_text(sock, message, "To: %s\n", recipient_address) &&
           send_text(sock, message, "Subject: ORLU_VESK-%s\n", subject) &&
           send_text(sock, message, "Content-Type: multipart/mixed; boundary=\"boundary\"\n") &&
           send_text(sock, message, "Mime-Version: 1.0\n") &&
           send_text(sock, message, "\n") &&
           send_text(sock, message,
                     "--boundary\nContent-Type: text/html; charset=utf-8; "
                     "Content-Transfer-Encoding: base64\n") &&
           send_text(sock, message, "\nORLU-VESK\n") &&
           send_text(sock, message, "--boundary\n") &&
           send_text(sock, message, "Content-Disposition: attachment; filename=\"%s.jpg\"\n",
                     filename) &&
           send_text(sock, message, "Content-Type: image/jpeg; name=\"%s.jpg\"\n", filename) &&
           send_text(sock, message, "Content-Transfer-Encoding: base64\n\n") &&
           send_attachment(sock, picture, picture_size) &&
           send_text(sock, message, "\n--boundary--\n");
    setsockopt(sock, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
    return sent;
}

// Runs the dialogue from the greeting to the reply after the data. When it
// does not end in MAIL_SENT, *step names the step where it stopped, and
// reply holds the last line of a refusal.
static mail_result run_dialogue(int sock, const char *picture, size_t picture_size,
                                const char *subject, const char *filename, char *message,
                                char *reply, const char **step)
{
    mail_result result;

    *step = "greeting";
    if ((result = expect_reply(sock, message, reply, 220, 220)) != MAIL_SENT)
        return result;
    *step = "HELO";
    if ((result = command(sock, message, reply, 250, 250, "HELO %s\n", helo_domain)) != MAIL_SENT)
        return result;
    *step = "MAIL";
    if ((result = command(sock, message, reply, 250, 250, "MAIL From: <%s>\n", sender_address)) !=
        MAIL_SENT)
        return result;
    *step = "RCPT";
    if ((result = command(sock, message, reply, 250, 251, "RCPT To: <%s>\n", recipient_address)) !=
        MAIL_SENT)
        return result;
    *step = "DATA";
    if ((result = command(sock, message, reply, 354, 354, "DATA\n")) != MAIL_SENT)
        return result;
    *step = "message";
    if (!send_message(sock, picture, picture_size, subject, filename, message))
        return MAIL_FAILED;
    *step = "end of data";
    return command(sock, message, reply, 250, 250, ".\n");
}

// One line on standard error for a mail that did not go out.
static void report_unsent(const char *full_filename, mail_result result, const char *step,
                          const char *reply)
{
    if (result == MAIL_REFUSED)
        fprintf(stderr, "mail of %s not sent: the mail server refused it at %s: %s\n",
                full_filename, step, reply);
    else if (errno == EAGAIN || errno == EWOULDBLOCK)
        fprintf(stderr, "mail of %s not sent: no answer from the mail server within %d s at %s\n",
                full_filename, smtp_timeout, step);
    else if (errno == 0)
        fprintf(stderr, "mail of %s not sent: the mail server closed the connection at %s\n",
                full_filename, step);
    else
        fprintf(stderr, "mail of %s not sent: %s at %s\n", full_filename, strerror(errno), step);
}

int sendmail(const char *subject, const char *filename, const char *full_filename,
             const char *picture, size_t picture_size)
{
    int sock;
    struct sockaddr_in serv_addr;
    struct timeval timeout = {smtp_timeout, 0};
    int one = 1;
    char message[MESSAGE_SIZE];
    char reply[REPLY_LINE_SIZE];
    const char *step;
    mail_result result;

    printf("%s\n", full_filename);
    sock = socket(PF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock == -1)
        error_handling("socket() error");
    // The time-out bounds the connect and each write; read_reply bounds
    // each reply itself.
    setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    // Each line goes out as it is written: without this, a header line
    // written right after another waits for the server's delayed ACK.
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    memset(&serv_addr, 0, sizeof serv_addr);
    serv_addr.sin_family = AF_INET;
    serv_addr.sin_addr.s_addr = htonl(INADDR_ANY);
    serv_addr.sin_port = htons(smtp_port);
    if (connect(sock, reinterpret_cast<struct sockaddr *>(&serv_addr), sizeof serv_addr) == -1)
        error_handling("connect() error!");

    result = run_dialogue(sock, picture, picture_size, subject, filename, message, reply, &step);
    if (result != MAIL_SENT)
        report_unsent(full_filename, result, step, reply);
    // A server that refused is still listening: take leave politely.
    if (result == MAIL_REFUSED && send_text(sock, message, "QUIT\n"))
        read_reply(sock, message, reply);
    close(sock);
    return 0;
}
