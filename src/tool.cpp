#include "tool.h"

#include <opencv2/core.hpp>

#include "camera.h"
#include "output.h"
#include "stop.h"

bool start_tool()
{
    if (!open_standard_descriptors())
        return false;
    start_output();
    catch_stop_signals();
    quiet_camera_library();
    // A pair at a time needs no thread pool: OpenCV works on this thread.
    cv::setNumThreads(0);
    return true;
}
