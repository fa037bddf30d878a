// Sends one snapshot mail the way the alarm does: send_one SUBJECT NAME PATH
// mails the file PATH as the picture saved there. Exits with status 0 when
// the mail server took it, 3 when not.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "output.h"
#include "sendmail.h"

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: send_one SUBJECT NAME PATH\n");
        return 2;
    }
    std::ifstream file(argv[3], std::ios::binary);
    if (!file) {
        fprintf(stderr, "send_one: cannot open %s\n", argv[3]);
        return 2;
    }
    std::vector<char> picture((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    start_output();
    int sent = sendmail(argv[1], argv[2], argv[3], picture.data(), picture.size());
    finish_output();
    return sent == 0 ? 0 : 3;
}
