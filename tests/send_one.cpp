// Sends one snapshot mail the way the alarm does: send_one SUBJECT NAME PATH.
#include <cstdio>

#include "sendmail.h"

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: send_one SUBJECT NAME PATH\n");
        return 2;
    }
    return sendmail(argv[1], argv[2], argv[3]);
}
