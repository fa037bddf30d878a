// One whole mail of a 1920x1080 snapshot to a sink on this computer's mail
// port, from reading the saved file to the last reply, beside reading the same
// file, encoding it in one piece and pushing the text through a loopback
// socket. Run in a private network namespace (tests/netns.sh): the sink
// takes the mail port there. sendmail prints the server's replies on
// standard output; send that elsewhere and keep the figures with
// --benchmark_out.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "sendmail.h"

static const int PUSH_PORT = 2525;

static int listen_on(int port)
{
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    struct sockaddr_in addr;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (bind(sock, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) == -1 ||
        listen(sock, 8) == -1) {
        perror("mail_bench: cannot listen");
        exit(1);
    }
    return sock;
}

static void say(int conn, const char *text)
{
    if (write(conn, text, strlen(text)) < 0)
        perror("mail_bench: sink write");
}

// Answers the dialogue: a reply per command line, and one after the data,
// which ends at the first "\r\n.\r\n".
static void smtp_sink(int listener)
{
    static const char *replies[] = {"250 ok\r\n", "250 ok\r\n", "250 ok\r\n", "354 go\r\n"};
    std::vector<char> buf(1 << 16);
    for (;;) {
        int conn = accept(listener, nullptr, nullptr);
        if (conn == -1)
            return;
        say(conn, "220 bench sink\r\n");
        unsigned commands = 0;
        std::string tail;
        ssize_t n;
        while ((n = read(conn, buf.data(), buf.size())) > 0) {
            if (commands < 4) {
                for (ssize_t i = 0; i < n; i++)
                    if (buf[i] == '\n' && commands < 4)
                        say(conn, replies[commands++]);
                continue;
            }
            tail.append(buf.data(), n);
            if (tail.find("\r\n.\r\n") != std::string::npos)
                say(conn, "250 queued\r\n");
            tail.erase(0, tail.size() > 4 ? tail.size() - 4 : 0);
        }
        close(conn);
    }
}

// Reads a connection to its end, then answers one byte.
static void push_sink(int listener)
{
    std::vector<char> buf(1 << 16);
    for (;;) {
        int conn = accept(listener, nullptr, nullptr);
        if (conn == -1)
            return;
        while (read(conn, buf.data(), buf.size()) > 0) {
        }
        say(conn, "1");
        close(conn);
    }
}

// Both sinks, started once for the whole run.
static void start_sinks()
{
    static bool started = false;
    if (started)
        return;
    std::thread(smtp_sink, listen_on(smtp_port)).detach();
    std::thread(push_sink, listen_on(PUSH_PORT)).detach();
    started = true;
}

static std::string snapshot_path()
{
    static std::string path;
    if (path.empty()) {
        cv::Mat frame(1080, 1920, CV_8UC3);
        for (int y = 0; y < frame.rows; y++)
            frame.row(y).setTo(cv::Scalar(60 + y / 8, 120, 200 - y / 10));
        cv::Mat noise(frame.size(), frame.type());
        cv::randn(noise, 0, 6);
        frame += noise;
        path = "/tmp/mail_bench_snapshot.jpg";
        cv::imwrite(path, frame);
    }
    return path;
}

static long file_size(const std::string &path)
{
    FILE *file = fopen(path.c_str(), "rb");
    fseek(file, 0, SEEK_END);
    long size = ftell(file);
    fclose(file);
    return size;
}

// The saved snapshot, read whole.
static std::vector<char> read_file(const std::string &path)
{
    std::vector<char> data(file_size(path));
    int fd = open(path.c_str(), O_RDONLY);
    if (fd == -1 || read(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
        perror("mail_bench: cannot read the snapshot");
        exit(1);
    }
    close(fd);
    return data;
}

// The file is read at each mail, as the floor reads it, so that the two
// do the same work but for the dialogue.
static void BM_WholeMail(benchmark::State &state)
{
    start_sinks();
    std::string path = snapshot_path();
    for (auto _ : state) {
        std::vector<char> picture = read_file(path);
        sendmail("bench", "bench", path.c_str(), picture.data(), picture.size());
    }
    state.SetBytesProcessed(state.iterations() * file_size(path));
    state.counters["snapshot_bytes"] = file_size(path);
}

// The dialogue alone: the same mail with an empty attachment.
static void BM_EmptyMail(benchmark::State &state)
{
    start_sinks();
    for (auto _ : state)
        sendmail("bench", "bench", "/tmp/mail_bench_empty.jpg", nullptr, 0);
}

static void BM_EncodeAndPush(benchmark::State &state)
{
    start_sinks();
    std::string path = snapshot_path();
    long size = file_size(path);
    std::vector<char> data(size);
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(PUSH_PORT);
    for (auto _ : state) {
        int fd = open(path.c_str(), O_RDONLY);
        if (read(fd, data.data(), size) != size)
            state.SkipWithError("short read of the snapshot");
        close(fd);
        char *encoded = nullptr;
        int length = base64_encode(data.data(), static_cast<int>(size), &encoded);
        int sock = socket(AF_INET, SOCK_STREAM, 0);
        connect(sock, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr);
        for (int sent = 0; sent < length;) {
            ssize_t n = write(sock, encoded + sent, length - sent);
            if (n <= 0)
                break;
            sent += n;
        }
        shutdown(sock, SHUT_WR);
        char ack;
        if (read(sock, &ack, 1) != 1)
            state.SkipWithError("no answer from the push sink");
        close(sock);
        free(encoded);
    }
    state.SetBytesProcessed(state.iterations() * size);
}

BENCHMARK(BM_WholeMail)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeAndPush)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EmptyMail)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
