#include "output.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "timing.h"

// How a channel writes without blocking: a regular file never makes it
// wait for a reader; a description of its own can be made non-blocking; a
// socket takes MSG_DONTWAIT on each send; anything else is written only
// when poll says it takes at least PIPE_BUF bytes.
enum write_method { WRITE_PLAIN, WRITE_OWN, WRITE_SOCKET, WRITE_POLLED };

struct channel {
    int fd;
    write_method method;
    char queue[OUTPUT_QUEUE_SIZE];
    // Bytes waiting, packed at the start of queue.
    size_t len;
    // Lines lost since a notice was last queued.
    unsigned long dropped;
};

static channel out_channel = {STDOUT_FILENO, WRITE_POLLED, {}, 0, 0};
static channel err_channel = {STDERR_FILENO, WRITE_POLLED, {}, 0, 0};

static void start_channel(channel *ch)
{
    struct stat st;
    char path[32];
    int own;

    if (fstat(ch->fd, &st) == -1 || S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) {
        ch->method = WRITE_PLAIN;
        return;
    }
    if (S_ISSOCK(st.st_mode)) {
        ch->method = WRITE_SOCKET;
        return;
    }
    // A pipe or a terminal opened again is a new description of the same
    // pipe or terminal.
    snprintf(path, sizeof path, "/proc/self/fd/%d", ch->fd);
    // If this fails, the channel stays WRITE_POLLED on the inherited descriptor.
    own = open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (own != -1) {
        ch->fd = own;
        ch->method = WRITE_OWN;
    }
}

bool open_standard_descriptors()
{
    // Upward, because open returns the lowest free number: with 0 and 2 closed, the first open
    // gives 0 and the second gives 2.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++)
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF && open("/dev/null", O_RDWR) != fd)
            return false;
    return true;
}

// A channel still on descriptor 1 or 2 moves to a descriptor of its own.
static void own_descriptor(channel *ch)
{
    if (ch->fd > STDERR_FILENO)
        return;
    int own = fcntl(ch->fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (own != -1)
        ch->fd = own;
}

void start_output()
{
    start_channel(&out_channel);
    start_channel(&err_channel);
    own_descriptor(&out_channel);
    own_descriptor(&err_channel);
    // What a library writes on its own to standard output or error goes
    // nowhere: such a write would wait for a stuck reader.
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null == -1)
        return;
    if (out_channel.fd > STDERR_FILENO)
        dup2(null, STDOUT_FILENO);
    if (err_channel.fd > STDERR_FILENO)
        dup2(null, STDERR_FILENO);
    close(null);
}

static ssize_t write_some(channel *ch)
{
    struct pollfd out = {ch->fd, POLLOUT, 0};

    switch (ch->method) {
    case WRITE_SOCKET:
        return send(ch->fd, ch->queue, ch->len, MSG_DONTWAIT | MSG_NOSIGNAL);
    case WRITE_POLLED:
        // A timeout of 0 only asks. EAGAIN makes flush_channel keep the queue for a later call.
        if (poll(&out, 1, 0) != 1) {
            errno = EAGAIN;
            return -1;
        }
        // With 10000 bytes queued and a PIPE_BUF of 4096, the writes are of 4096, 4096 and 1808
        // bytes, each after its own poll.
        return write(ch->fd, ch->queue, ch->len < PIPE_BUF ? ch->len : PIPE_BUF);
    default:
        return write(ch->fd, ch->queue, ch->len);
    }
}

// Writes the queue as far as the reader takes it. Output that fails for
// good (the reader has gone) is thrown away.
static void flush_channel(channel *ch)
{
    while (ch->len > 0) {
        ssize_t n = write_some(ch);
        if (n == -1 && errno == EINTR)
            continue;
        if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        // A result of 0 also ends here, as the loop would otherwise make no progress.
        if (n <= 0) {
            ch->len = 0;
            return;
        }
        ch->len -= n;
        memmove(ch->queue, ch->queue + n, ch->len);
    }
}

static bool append(channel *ch, const char *text, size_t len)
{
    if (len > sizeof ch->queue - ch->len)
        return false;
    memcpy(ch->queue + ch->len, text, len);
    ch->len += len;
    return true;
}

static void queue_line(channel *ch, const char *text, size_t len)
{
    char notice[64];

    flush_channel(ch);
    if (ch->dropped > 0) {
        int n = snprintf(notice, sizeof notice, "output stalled: %lu lines dropped\n",
                         ch->dropped);
        // The notice and the line go in together or not at all: after 3 drops the notice takes 32
        // bytes, so a line of 100 needs 132 free.
        if (n + len > sizeof ch->queue - ch->len) {
            ch->dropped++;
            return;
        }
        append(ch, notice, n);
        ch->dropped = 0;
    }
    if (!append(ch, text, len))
        ch->dropped++;
    flush_channel(ch);
}

static void vqueue(channel *ch, const char *format, va_list args)
{
    static char line[OUTPUT_LINE_SIZE];
    int n = vsnprintf(line, sizeof line, format, args);

    if (n < 0)
        return;
    // vsnprintf returns the uncut length, so a text of 20000 bytes is queued as the 16383 that
    // line holds before its terminator.
    queue_line(ch, line, static_cast<size_t>(n) < sizeof line ? n : sizeof line - 1);
}

void say(const char *format, ...)
{
    va_list args;

    va_start(args, format);
    vqueue(&out_channel, format, args);
    va_end(args);
}

void complain(const char *format, ...)
{
    va_list args;

    va_start(args, format);
    vqueue(&err_channel, format, args);
    va_end(args);
}

void flush_output()
{
    flush_channel(&out_channel);
    flush_channel(&err_channel);
}

void finish_output()
{
    double start = monotonic_now();
    long left;

    flush_output();
    while ((out_channel.len > 0 || err_channel.len > 0) &&
           (left = OUTPUT_DRAIN_MS - static_cast<long>(seconds_since(start) * 1000)) > 0) {
        struct pollfd out[2] = {{out_channel.fd, POLLOUT, 0}, {err_channel.fd, POLLOUT, 0}};
        int waiting = 0;
        // Only channels with something queued are polled; an empty, writable one would end each
        // poll at once and make the loop spin.
        if (out_channel.len > 0)
            out[waiting++].fd = out_channel.fd;
        if (err_channel.len > 0)
            out[waiting++].fd = err_channel.fd;
        poll(out, waiting, left < 50 ? left : 50);
        flush_output();
    }
}
