// The motion test of a frame pair, on frames made here. The test build's
// threshold is 5.0; the first channel is the only one that counts.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "cctv.h"
#include "motion.h"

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

// A still grey room of 320x240 with fine texture and noise of the given
// standard deviation, new at each call.
static cv::Mat noisy_room(cv::RNG &rng, double noise)
{
    static cv::Mat texture;
    if (texture.empty()) {
        texture.create(240, 320, CV_8UC3);
        cv::RNG fixed(3);
        fixed.fill(texture, cv::RNG::UNIFORM, 100, 140);
    }
    cv::Mat deviates(240, 320, CV_16SC3), frame;
    rng.fill(deviates, cv::RNG::NORMAL, 0, noise);
    cv::add(texture, deviates, frame, cv::noArray(), CV_8U);
    return frame;
}

TEST(ChangedShare, CellsJudgedByTheirOwnNoise)
{
    cv::RNG rng(5);
    pair_figures figures;
    const auto share = [&](const cv::Mat &newer) {
        EXPECT_TRUE(changed_share(newer, noisy_room(rng, 2), &figures));
        return figures.share;
    };
    for (int i = 0; i < 5; i++)
        share(noisy_room(rng, 2));
    EXPECT_NEAR(figures.noise, 2, 0.3);

    // Changes scattered over the picture, as a JPEG's ringing at fine
    // detail gives: 2 % of the pixels by 60 grey levels, one here, one there.
    cv::Mat scattered = noisy_room(rng, 2);
    for (int i = 0; i < 320 * 240 / 50; i++)
        scattered.at<cv::Vec3b>(rng.uniform(0, 240), rng.uniform(0, 320))[0] += 60;
    // A cell may meet several of them by chance: far below a share of 0.5.
    EXPECT_LT(share(scattered), 0.1);
    // Someone: a patch of 2 % of the frame, 40 grey levels darker.
    cv::Mat walker = noisy_room(rng, 2);
    cv::Mat(walker, cv::Rect(150, 60, 22, 70)) -= cv::Scalar(40, 40, 40);
    EXPECT_GT(share(walker), 1.5);
    // A light switched on.
    EXPECT_GT(share(noisy_room(rng, 2) + cv::Scalar(60, 60, 60)), 95);
    // The camera's gain steps up: the noise from 2 to 7, the brightness
    // the same, pair after pair.
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(share(noisy_room(rng, 7)), 0) << "pair " << i << " after the step";
}

TEST(ChangedShare, AHalfInTheDarkKeepsItsOwnNoise)
{
    cv::RNG rng(6);
    pair_figures figures;
    // 288x240, a size of its own: the right half noisier than the left.
    const auto half_dark = [&]() {
        cv::Mat frame = noisy_room(rng, 2)(cv::Rect(0, 0, 288, 240)).clone();
        const cv::Rect right(144, 0, 144, 240);
        cv::Mat(noisy_room(rng, 7), right).copyTo(frame(right));
        return frame;
    };
    for (int i = 0; i < 20; i++) {
        ASSERT_TRUE(changed_share(half_dark(), half_dark(), &figures));
        EXPECT_EQ(figures.share, 0) << "pair " << i;
    }
}
