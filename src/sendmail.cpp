#include "sendmail.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// A reply is read in pieces of at most this many bytes.
static const int REPLY_SIZE = 1023;
// The attachment goes out in lines of 76 characters, the text of 57 bytes.
static const int LINE_LENGTH = 76;
// The file is encoded and sent in blocks of this many bytes: a multiple of
// three, so that only the last block is padded, and big enough that a
// snapshot takes a few reads and writes, not hundreds.
static const int BLOCK_SIZE = 57 * 1024;
static const int BLOCK64_SIZE = BLOCK_SIZE / 3 * 4;
static const int LINES_SIZE = BLOCK64_SIZE + BLOCK64_SIZE / LINE_LENGTH + 1;

static const char MimeBase64[64] = {
    'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'M', 'N', 'O', 'P',
    'Q', 'R', 'S', 'T', 'U', 'V', 'W', 'X', 'Y', 'Z', 'a', 'b', 'c', 'd', 'e', 'f',
    'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p', 'q', 'r', 's', 't', 'u', 'v',
    'w', 'x', 'y', 'z', '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', '+', '/',
};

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
__attribute__((format(printf, 3, 4)))
static bool send_text(int sock, char *message, const char *format, ...)
{
    va_list args;

    va_start(args, format);
    vsnprintf(message, MESSAGE_SIZE, format, args);
    va_end(args);
    return write_all(sock, message, strlen(message));
}

// Reads and prints what the server has sent so far, at most REPLY_SIZE
// bytes. A failed read prints nothing and the dialogue goes on. Fails when
// the server sent nothing within the time-out (errno EAGAIN), has closed
// the connection (errno 0) or has reset it (ECONNRESET).
static bool read_reply(int sock, char *message)
{
    ssize_t str_len;

    do
        str_len = read(sock, message, REPLY_SIZE);
    while (str_len == -1 && errno == EINTR);
    if (str_len == -1)
        return errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNRESET;
    if (str_len == 0) {
        errno = 0;
        return false;
    }
    message[str_len] = 0;
    printf("%s", message);
    return true;
}

// Reads the file into block until BLOCK_SIZE bytes are in or the file
// ends; returns the count, or -1 when the read fails.
static int read_block(int fd, char *block)
{
    int str_len = 0;

    while (str_len < BLOCK_SIZE) {
        ssize_t n = read(fd, block + str_len, BLOCK_SIZE - str_len);
        if (n == -1 && errno == EINTR)
            continue;
        if (n == -1)
            return -1;
        if (n == 0)
            break;
        str_len += n;
    }
    return str_len;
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

// Sends the file as base64, one block at a time, with no line feed after
// the last line. A failed read of the file ends the attachment there.
static bool send_attachment(int sock, int fd)
{
    char block[BLOCK_SIZE];
    char lines[LINES_SIZE];
    char *message64 = nullptr;
    int str_len, str_len64, column = 0;

    while ((str_len = read_block(fd, block)) > 0) {
        str_len64 = base64_encode(block, str_len, &message64);
        int n = break_lines(message64, str_len64, &column, lines);
        free(message64);
        message64 = nullptr;
        if (!write_all(sock, lines, n))
            return false;
    }
    if (str_len == -1)
        fprintf(stderr, "cannot read the snapshot (%s): the attachment ends there\n",
                strerror(errno));
    return true;
}

// Sends the message. The socket is corked meanwhile, so that its many small
// writes leave in full segments.
static bool send_message(int sock, int fd, const char *subject, const char *filename,
                         char *message)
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
           send_attachment(sock, fd) &&
           send_text(sock, message, "\n--boundary--\n");
    setsockopt(sock, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
    return sent;
}

// Runs the dialogue from the greeting to the reply after the data. On a
// failure, *step names the step where it stopped and errno says why.
static bool run_dialogue(int sock, int fd, const char *subject, const char *filename,
                         char *message, const char **step)
{
    *step = "greeting";
    if (!read_reply(sock, message))
        return false;
    *step = "HELO";
    if (!send_text(sock, message, "HELO %s\n", helo_domain) || !read_reply(sock, message))
        return false;
    *step = "MAIL";
    if (!send_text(sock, message, "MAIL From: <%s>\n", sender_address) ||
        !read_reply(sock, message))
        return false;
    *step = "RCPT";
    if (!send_text(sock, message, "RCPT To: <%s>\n", recipient_address) ||
        !read_reply(sock, message))
        return false;
    *step = "DATA";
    if (!send_text(sock, message, "DATA\n") || !read_reply(sock, message))
        return false;
    *step = "message";
    if (!send_message(sock, fd, subject, filename, message))
        return false;
    *step = "end of data";
    return send_text(sock, message, ".\n") && read_reply(sock, message);
}

int sendmail(const char *subject, const char *filename, const char *full_filename)
{
    int fd, sock;
    struct sockaddr_in serv_addr;
    struct timeval timeout = {smtp_timeout, 0};
    int one = 1;
    char message[MESSAGE_SIZE];
    const char *step;

    printf("%s\n", full_filename);
    fd = open(full_filename, O_RDONLY);
    if (fd == -1)
        error_handling("open error!\n");
    sock = socket(PF_INET, SOCK_STREAM, 0);
    if (sock == -1)
        error_handling("socket() error");
    // The time-out bounds the connect, each write and each reply read.
    setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // Each line goes out as it is written: without this, a header line
    // written right after another waits for the server's delayed ACK.
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    memset(&serv_addr, 0, sizeof serv_addr);
    serv_addr.sin_family = AF_INET;
    serv_addr.sin_addr.s_addr = htonl(INADDR_ANY);
    serv_addr.sin_port = htons(smtp_port);
    if (connect(sock, reinterpret_cast<struct sockaddr *>(&serv_addr), sizeof serv_addr) == -1)
        error_handling("connect() error!");

    if (!run_dialogue(sock, fd, subject, filename, message, &step)) {
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            fprintf(stderr, "mail of %s not sent: no answer from the mail server within %d s at %s\n",
                    full_filename, smtp_timeout, step);
        else if (errno == 0)
            fprintf(stderr, "mail of %s not sent: the mail server closed the connection at %s\n",
                    full_filename, step);
        else
            fprintf(stderr, "mail of %s not sent: %s at %s\n", full_filename, strerror(errno),
                    step);
    }
    close(fd);
    close(sock);
    return 0;
}
