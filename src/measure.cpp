// cctv-measure: judges the camera's pairs as the alarm built with the same
// settings would, for the seconds given, and prints for each pair the mean
// difference, the share changed above the noise and the noise; then their
// median, 99th percentile and maximum, and the settings that would have
// given no alarm on what it saw. It writes one picture, cctv-measure.png,
// of the pair with the most change: the newer frame, the pixels changed
// above the noise marked on it and what the mask leaves out dimmed. It
// saves no snapshot and mails nothing.
// Usage: cctv-measure SECONDS [FOLDER]   (the picture's folder; default .)
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "camera.h"
#include "config.h"
#include "motion.h"
#include "output.h"
#include "stop.h"
#include "timing.h"
#include "tool.h"

// The settings suggested leave this much room above the largest seen.
static const double MARGIN = 1.2;
// The picture's name, in the folder given.
static const char PICTURE[] = "cctv-measure.png";
// What the mask leaves out keeps this part of its brightness in it.
static const double DIMMED = 0.35;

// The pair with the most change so far: its number, its share changed and
// mean, and its picture.
struct most_changed {
    int pair;
    double share, mean;
    cv::Mat picture;
};

// Draws what the alarm saw in a pair: the newer frame, what the mask
// leaves out dimmed, and the pixels changed above the noise in red.
static void draw_pair(const cv::Mat &current_image, const cv::Mat &marks, cv::Mat &picture)
{
    const cv::Mat &watched = watched_pixels(current_image.size());

    current_image.copyTo(picture);
    if (!watched.empty()) {
        cv::Mat dim = picture * DIMMED, left_out;
        cv::bitwise_not(watched, left_out);
        dim.copyTo(picture, left_out);
    }
    picture.setTo(cv::Scalar(0, 0, 255), marks);
}

// Keeps the pair's picture when it changed more than the one kept: a
// larger share, or on a tie a larger mean.
static void keep_if_most(most_changed *most, int pair, const pair_figures &figures,
                         const cv::Mat &current_image, const cv::Mat &marks)
{
    if (most->pair > 0 && (figures.share < most->share ||
                           (figures.share == most->share && figures.mean <= most->mean)))
        return;
    *most = {pair, figures.share, figures.mean, cv::Mat()};
    draw_pair(current_image, marks, most->picture);
}

// Writes the picture of the pair with the most change as PICTURE in
// folder. Returns whether it was written.
static bool write_picture(const char *folder, const most_changed &most)
{
    char path[4096];

    snprintf(path, sizeof path, "%s/%s", folder, PICTURE);
    try {
        if (cv::imwrite(path, most.picture)) {
            say("the picture of the pair with the most change, pair %d: %s\n", most.pair, path);
            return true;
        }
    } catch (const cv::Exception &) {
    }
    complain("cctv-measure: cannot write %s\n", path);
    return false;
}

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

// Says the settings that would have given no alarm on what a run of the
// seconds given saw, whose largest mean and share changed are given: the
// end of the empty scene, that a run with someone walking through must
// stay above; and the command that builds the package with one. A
// threshold of 255 or more (the largest mean there is) or a share of 100
// or more would never alarm: such a setting is no setting of its test.
static void say_settings(double mean, double share, double seconds)
{
    double mean_setting = setting_above(mean, 0.1), share_setting = setting_above(share, 0.01);
    char mean_text[96], share_text[96];

    if (mean_setting >= 255 && share_setting >= 100) {
        say("no setting of either test would have given no alarm in these %.0f s (a pair's mean "
            "%.2f, %.2f %% changed): the whole scene changed (a light, the camera moved); measure "
            "again with the scene as it is kept\n", seconds, mean, share);
        return;
    }
    if (mean_setting < 255)
        snprintf(mean_text, sizeof mean_text, "-DCCTV_THRESHOLD=%.1f (the mean test)", mean_setting);
    else
        snprintf(mean_text, sizeof mean_text, "no setting of the mean test (a pair's mean %.2f)",
                 mean);
    if (share_setting < 100)
        snprintf(share_text, sizeof share_text, "-DCCTV_MOTION_SHARE=%.2f (the share test)",
                 share_setting);
    else
        snprintf(share_text, sizeof share_text,
                 "no setting of the share test (a pair changed %.2f %%)", share);
    say("the settings that would have given no alarm in these %.0f s, with room to spare: %s, or "
        "%s\n", seconds, mean_text, share_text);
    say("they fit a run of the empty scene; a run with someone walking through is the other "
        "end: its figures must stay above the setting you build with\n");
    say("the package with one setting changed, in a checkout of the same version: scripts/package "
        "-C %s -DNAME=VALUE\n", settings_file);
}

// The figures of the pairs judged in the seconds given, how many this
// build alarmed on, and the settings that would have given no alarm.
static void say_summary(const std::vector<double> &means, const std::vector<double> &shares,
                        const std::vector<double> &noises, int alarms, double seconds)
{
    say_spread("mean difference", means);
    say_spread("changed (%)", shares);
    say_spread("noise", noises);
    if (motion_share == 0)
        say("this build, the mean test above %g: motion in %d of %zu pairs\n", threshold, alarms,
            means.size());
    else
        say("this build, the share test above %g %%: motion in %d of %zu pairs\n", motion_share,
            alarms, means.size());
    say_settings(rank(means, 1), rank(shares, 1), seconds);
}

// Takes a whole frame into image (of the size given, as take_frame has
// it), skipping broken ones. Returns false when the camera gives none, or
// a stop was asked for.
static bool take_whole(cv::VideoCapture &capture, camera *cam, cv::Mat &image,
                       cv::Size size = cv::Size())
{
    for (;;) {
        switch (take_frame(capture, cam, image, size)) {
        case FRAME_WHOLE:
            return true;
        case FRAME_BROKEN:
        case FRAME_OTHER_SIZE:
            flush_output();
            continue;
        case FRAME_NONE:
            return false;
        }
    }
}

// Judges pairs for the seconds given, as the alarm would, and writes the
// picture of the one with the most change into folder. Returns the exit
// status.
static int measure(double seconds, const char *folder)
{
    cv::VideoCapture capture;
    cv::Mat previous_image, current_image;
    camera cam = {};
    std::vector<double> means, shares, noises;
    int pairs = 0, settling = 0, alarms = 0;
    most_changed most = {};
    cv::Mat marks;

    cam.live = camera_is_live();
    if (!open_camera(capture, &cam)) {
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
        if (stop_requested() || !take_whole(capture, &cam, current_image, previous_image.size()))
            break;
        pair_figures figures = {NAN, NAN, NAN, NAN};
        // Marked before the pair is judged, which changes the noise kept.
        mark_changed(current_image, previous_image, marks);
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
        keep_if_most(&most, pairs, figures, current_image, marks);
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
    say_summary(means, shares, noises, alarms, seconds_since(start));
    if (!write_picture(folder, most))
        return 1;
    return cut ? 1 : 0;
}

// Whether folder is a directory the picture can be written into; says why
// not.
static bool folder_usable(const char *folder)
{
    if (access(folder, W_OK | X_OK) == 0)
        return true;
    complain("cctv-measure: cannot write into %s: %s\n", folder, strerror(errno));
    return false;
}

int main(int argc, char **argv)
{
    char *end = nullptr;
    double seconds = argc == 2 || argc == 3 ? strtod(argv[1], &end) : 0;
    const char *folder = argc == 3 ? argv[2] : ".";

    if ((argc != 2 && argc != 3) || *end != '\0' || !(seconds >= 1 && seconds <= 86400)) {
        fprintf(stderr, "usage: cctv-measure SECONDS [FOLDER] (SECONDS: 1 to 86400)\n");
        return 2;
    }
    if (!start_tool())
        return 1;
    if (!folder_usable(folder)) {
        finish_output();
        return 1;
    }
    int status = measure(seconds, folder);
    finish_output();
    return status;
}
