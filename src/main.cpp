#include <cstdio>

#include "cctv.h"
#include "config.h"
#include "output.h"
#include "sendmail.h"

int main(int argc, char **)
{
    // The alarm takes no arguments: one given is a mistake, for which
    // nothing is started, made or written.
    if (argc > 1) {
        fprintf(stderr, "cctv takes no arguments: its settings are built in; man cctv says them "
                        "(THIS BUILD), and %s holds them\n", settings_file);
        return 2;
    }
    if (!open_standard_descriptors())
        error_handling("cannot open /dev/null for a closed standard descriptor\n");
    // Progress lines reach a log or the journal as they happen, and never
    // wait for a reader.
    start_output();
    make_directory();
    testViewFromCamera_capture();
    finish_output();
    return 0;
}
