// The motion test of a frame pair, on frames made here. The test build's
// threshold is 5.0; the first channel is the only one that counts.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "cctv.h"

TEST(IsMotion, FirstChannelMeanAboveThreshold)
{
    const cv::Mat grey(48, 64, CV_8UC3, cv::Scalar(100, 100, 100));
    const struct {
        const char *name;
        cv::Mat newer;
        bool motion;
    } cases[] = {
        {"same frame", grey.clone(), false},
        {"mean exactly 5.0", cv::Mat(48, 64, CV_8UC3, cv::Scalar(105, 100, 100)), false},
        {"mean 6.0", cv::Mat(48, 64, CV_8UC3, cv::Scalar(94, 100, 100)), true},
        {"second and third channels only", cv::Mat(48, 64, CV_8UC3, cv::Scalar(100, 0, 255)), false},
        {"another size", cv::Mat(24, 32, CV_8UC3, cv::Scalar(0, 0, 0)), false},
        {"another channel count", cv::Mat(48, 64, CV_8UC1, cv::Scalar(0)), false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(is_motion(c.newer, grey), c.motion) << c.name;
}

TEST(IsMotion, SmallPatchOfStrongChange)
{
    // A quarter of the frame changing by 40 gives a mean of 10.
    cv::Mat older(48, 64, CV_8UC3, cv::Scalar(100, 100, 100));
    cv::Mat newer = older.clone();
    newer(cv::Rect(0, 0, 32, 24)).setTo(cv::Scalar(140, 100, 100));
    EXPECT_TRUE(is_motion(newer, older));
}
