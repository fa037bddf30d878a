#include "cctv.h"
#include "output.h"
#include "sendmail.h"

int main()
{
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
