#include <cstdio>

#include "cctv.h"

int main()
{
    open_standard_descriptors();
    // Progress lines reach a log or the journal as they happen.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    make_directory();
    testViewFromCamera_capture();
    return 0;
}
