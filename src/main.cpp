#include "cctv.h"
#include "output.h"

int main()
{
    open_standard_descriptors();
    // Progress lines reach a log or the journal as they happen, and never
    // wait for a reader.
    start_output();
    make_directory();
    testViewFromCamera_capture();
    finish_output();
    return 0;
}
