// The attachment encoder, checked against RFC 4648 and against coreutils.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "sendmail.h"

// Runs base64_encode over short fixed strings, seeded pseudo-random bytes and runs of 0xff. Two of
// the tests go through encode, which copies the result by its returned length and frees the
// buffer. The other calls the encoder directly, because it checks that length too.
static std::string encode(const std::string &data)
{
    char *encoded = nullptr;
    int length = base64_encode(data.data(), static_cast<int>(data.size()), &encoded);
    std::string result(encoded, encoded + length);
    free(encoded);
    return result;
}

// coreutils' encoder, fed through a temporary file.
static std::string coreutils_base64(const std::string &data)
{
    char path[] = "/tmp/base64_test.XXXXXX";
    int fd = mkstemp(path);
    EXPECT_NE(fd, -1);
    FILE *file = fdopen(fd, "wb");
    fwrite(data.data(), 1, data.size(), file);
    // Flushes the buffered bytes, so that the command below reads the whole file; it closes fd as
    // well.
    fclose(file);
    // Without -w0, base64 would wrap its output and end it with a newline.
    std::string command = std::string("base64 -w0 ") + path;
    FILE *pipe = popen(command.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0)
        out.append(buf, n);
    EXPECT_EQ(pclose(pipe), 0);
    remove(path);
    return out;
}

TEST(Base64Encode, Rfc4648Vectors)
{
    const struct {
        const char *in, *out;
    } cases[] = {
        {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(encode(c.in), c.out) << "input \"" << c.in << "\"";
}

TEST(Base64Encode, MatchesCoreutilsWithExactLengthAndNoBreaks)
{
    std::mt19937 random(20261220);
    for (int size : {0, 1, 2, 3, 1023, 1024, 5000}) {
        std::string data(size, '\0');
        for (char &c : data)
            c = static_cast<char>(random());
        char *encoded = nullptr;
        int length = base64_encode(data.data(), size, &encoded);
        std::string text(encoded, encoded + length);
        free(encoded);

        // Each started group of three bytes gives four characters: 1024 bytes give 342 * 4 = 1368.
        EXPECT_EQ(length, (size + 2) / 3 * 4) << "size " << size;
        // The explicit length 3 keeps the NUL in the searched set.
        EXPECT_EQ(text.find_first_of(std::string("\n\r\0", 3)), std::string::npos) << "size " << size;
        EXPECT_EQ(text, coreutils_base64(data)) << "size " << size;
    }
}

TEST(Base64Encode, PadsOnlyAtTheEnd)
{
    // Eight one bits split into 111111 (/) and 110000 (w).
    EXPECT_EQ(encode(std::string(1, '\xff')), "/w==");
    EXPECT_EQ(encode(std::string(2, '\xff')), "//8=");
    EXPECT_EQ(encode(std::string(3, '\xff')), "////");
}
