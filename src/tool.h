// What cctv-measure and cctv-test-mail do at their start, as the alarm
// does: standard descriptors that are open, output that never waits, the
// stop signals caught, OpenCV quiet and on this thread alone.
#pragma once

// Starts the tool; returns false when a closed standard descriptor cannot
// be opened on /dev/null.
bool start_tool();
