// cctv-measure: judges the camera's pairs as the alarm built with the same
// settings would, for the seconds given, and prints for each pair the mean
// difference, the share changed above the noise and the noise; then their
// median, 99th percentile and maximum, and the settings that would have
// given no alarm on what it saw. It saves and mails nothing.
// Usage: cctv-measure SECONDS
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <opencv2/core.hpp>

#include "camera.h"
#include "config.h"
#include "motion.h"
#include "output.h"
#include "stop.h"
#include "timing.h"

// The settings suggested leave this much room above the largest seen.
static const double MARGIN = 1.2;

// The figures of the pair by the build's test, and those of the other
// test beside them.
static bool measure_pair(const cv::Mat &current_image, const cv::Mat &previous_image,
                         pair_figures *figures)
{
    bool motion = judge_pair(current_image, previous_image, figures);
    pair_figures share;

    if (motion_share == 0 && changed_share(current_image, previous_image, &share)) {
        figures->share = share.share;
        figures->noise = share.noise;
        figures->level = share.level;
    }
    return motion;
}

// The value below which the given fraction of values lies (nearest rank).
static double rank(std::vector<double> values, double fraction)
{
    std::sort(values.begin(), values.end());
    size_t at = static_cast<size_t>(std::ceil(fraction * values.size()));
    return values[at > 0 ? at - 1 : 0];
}

static void say_spread(const char *name, const std::vector<double> &values)
{
    say("%s: median %.2f, 99th percentile %.2f, maximum %.2f\n", name, rank(values, 0.5),
        rank(values, 0.99), rank(values, 1));
}

// The least setting, in steps of unit, that is above value with MARGIN.
static double setting_above(double value, double unit)
{
    return std::max(unit, std::ceil(value * MARGIN / unit) * unit);
}

// Takes a whole frame into image, skipping broken ones. Returns false when
// the camera gives none, or a stop was asked for.
static bool take_whole(cv::VideoCapture &capture, camera *cam, cv::Mat &image)
{
    for (;;) {
        switch (take_frame(capture, cam, image)) {
        case FRAME_WHOLE:
            return true;
        case FRAME_BROKEN:
            flush_output();
            continue;
        case FRAME_NONE:
            return false;
        }
    }
}

// Judges pairs for the seconds given, as the alarm would. Returns the
// exit status.
static int measure(double seconds)
{
    cv::VideoCapture capture;
    cv::Mat previous_image, current_image;
    camera cam = {};
    std::vector<double> means, shares, noises;
    int pairs = 0, settling = 0, alarms = 0;

    cam.live = camera_is_live();
    if (!open_camera(capture, &cam, true)) {
        char reason[512];
        why_not_opened(reason, sizeof reason);
        complain("cctv-measure: cannot open camera %s (%s)\n", camera_source, reason);
        return 1;
    }
    if (cam.live)
        say_stream(capture);
    double start = monotonic_now();
    while (!stop_requested() && seconds_since(start) < seconds) {
        flush_output();
        if (!take_whole(capture, &cam, previous_image))
            break;
        sleep_unless_stopped(1);
        if (stop_requested() || !take_whole(capture, &cam, current_image))
            break;
        pair_figures figures = {NAN, NAN, NAN, NAN};
        bool motion = measure_pair(current_image, previous_image, &figures);
        pairs++;
        if (std::isnan(figures.mean)) {
            say("pair %d: frames of another size or type than each other, not compared\n", pairs);
            continue;
        }
        bool settles = !cam.armed && still_settling(&cam, motion);
        cam.armed = !settles;
        say("pair %d: mean %.2f, changed %.3f %%, noise %.2f (level %.1f)%s\n", pairs, figures.mean,
            figures.share, figures.noise, figures.level,
            settles ? ", the picture still settles" : motion ? ", motion" : "");
        if (settles) {
            settling++;
            continue;
        }
        alarms += motion;
        means.push_back(figures.mean);
        shares.push_back(figures.share);
        noises.push_back(figures.noise);
    }
    bool cut = !stop_requested() && seconds_since(start) < seconds;
    if (cut)
        complain("cctv-measure: camera %s gives no more frames\n", camera_source);
    say("%d pairs in %.0f s, %d of them while the picture settled (left out)\n", pairs,
        seconds_since(start), settling);
    if (means.empty()) {
        complain("cctv-measure: no pair was judged: the picture had not settled (at most %.0f s)\n",
                 SETTLE_MAX);
        return 1;
    }
    say_spread("mean difference", means);
    say_spread("changed (%)", shares);
    say_spread("noise", noises);
    if (motion_share == 0)
        say("this build, the mean test above %g: motion in %d of %zu pairs\n", threshold, alarms,
            means.size());
    else
        say("this build, the share test above %g %%: motion in %d of %zu pairs\n", motion_share,
            alarms, means.size());
    say("no alarm on what was seen, with room to spare: -DCCTV_THRESHOLD=%.1f (the mean test), "
        "or -DCCTV_MOTION_SHARE=%.2f (the share test)\n",
        setting_above(rank(means, 1), 0.1), setting_above(rank(shares, 1), 0.01));
    return cut ? 1 : 0;
}

int main(int argc, char **argv)
{
    char *end;
    double seconds = argc == 2 ? strtod(argv[1], &end) : 0;

    if (argc != 2 || *end != '\0' || !(seconds >= 1 && seconds <= 86400)) {
        fprintf(stderr, "usage: cctv-measure SECONDS (1 to 86400)\n");
        return 2;
    }
    if (!open_standard_descriptors())
        return 1;
    start_output();
    catch_stop_signals();
    quiet_camera_library();
    cv::setNumThreads(0);
    int status = measure(seconds);
    finish_output();
    return status;
}
