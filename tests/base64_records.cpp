// Encodes records for the random tests: reads [4-byte little-endian length]
// [bytes] records from standard input until its end, and writes each as
// [4-byte length][base64 text] to standard output.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "sendmail.h"

static bool read_exactly(void *buf, size_t len)
{
    return fread(buf, 1, len, stdin) == len;
}

int main()
{
    uint32_t length;
    while (read_exactly(&length, sizeof length)) {
        std::vector<char> text(length);
        if (!read_exactly(text.data(), length)) {
            fprintf(stderr, "base64_records: short record\n");
            return 2;
        }
        char *encoded = nullptr;
        uint32_t encoded_length = base64_encode(text.data(), static_cast<int>(length), &encoded);
        fwrite(&encoded_length, sizeof encoded_length, 1, stdout);
        fwrite(encoded, 1, encoded_length, stdout);
        free(encoded);
    }
    return 0;
}
