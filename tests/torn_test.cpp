// Torn frames: which changes between two frames of a textured, noisy room
// are a tear (one other brightness, or one grey, from a row of cells to
// the end) and which are the scene's own.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "torn.h"

// Blocks of side pixels, each of one colour from values, the first one
// shifted by (dx, dy), over a picture of size.
static cv::Mat blocks(const cv::Mat &values, int side, int dx, int dy, cv::Size size)
{
    cv::Mat out(size, CV_8UC3);
    for (int y = 0; y < size.height; y++)
        for (int x = 0; x < size.width; x++)
            out.at<cv::Vec3b>(y, x) = values.at<cv::Vec3b>((y + dy) / side, (x + dx) / side);
    return out;
}

// A room of 640x480 in colour: texture of patches off the 16-pixel grid and
// fine detail, with noise of its own at each call.
static cv::Mat room(cv::RNG &rng)
{
    static cv::Mat texture;
    if (texture.empty()) {
        cv::Mat patches(32, 42, CV_8UC3), fine(480, 640, CV_8UC3);
        cv::RNG fixed(7);
        fixed.fill(patches, cv::RNG::UNIFORM, 90, 150);
        fixed.fill(fine, cv::RNG::UNIFORM, 0, 24);
        texture = blocks(patches, 16, 5, 3, cv::Size(640, 480)) + fine - cv::Scalar(12, 12, 12);
    }
    cv::Mat noise(480, 640, CV_16SC3), frame;
    rng.fill(noise, cv::RNG::NORMAL, 0, 4);
    cv::add(texture, noise, frame, cv::noArray(), CV_8U);
    return frame;
}

static bool torn(const cv::Mat &after, const cv::Mat &before)
{
    cv::Mat a, b;
    cell_means(after, a);
    cell_means(before, b);
    return torn_apart(a, b);
}

TEST(Torn, TearsAndChangesOfTheScene)
{
    cv::RNG rng(1);
    const cv::Mat before = room(rng);
    const auto from = [&](int y, int x, cv::Scalar by) {
        cv::Mat frame = room(rng);
        cv::Mat(frame, cv::Rect(x, y, 640 - x, 16)) += by;
        cv::Mat(frame, cv::Rect(0, y + 16, 640, 464 - y)) += by;
        return frame;
    };
    const auto changed = [&](cv::Rect where, cv::Scalar by) {
        cv::Mat frame = room(rng);
        cv::Mat(frame, where) += by;
        return frame;
    };
    cv::Mat grey_below = room(rng), light = room(rng), walker = room(rng), cleared = room(rng);
    grey_below(cv::Rect(0, 240, 640, 240)).setTo(cv::Scalar(128, 128, 128));
    light = light * 1.4;
    walker(cv::Rect(300, 100, 45, 135)).setTo(cv::Scalar(60, 60, 60));
    cv::Mat coat(10, 28, CV_8UC3);
    rng.fill(coat, cv::RNG::UNIFORM, 40, 200);
    blocks(coat, 16, 0, 0, cv::Size(448, 160)).copyTo(cleared(cv::Rect(96, 320, 448, 160)));
    // The blocks of 8 pixels from the middle of a row on decoded from
    // garbled bits: each of another colour, from what the room has to white.
    cv::Mat garbled = room(rng), wrong(32, 80, CV_8UC3);
    rng.fill(wrong, cv::RNG::UNIFORM, 90, 256);
    const cv::Mat wrong_blocks = blocks(wrong, 8, 0, 0, cv::Size(640, 256));
    wrong_blocks(cv::Rect(296, 0, 344, 8)).copyTo(garbled(cv::Rect(296, 224, 344, 8)));
    wrong_blocks(cv::Rect(0, 8, 640, 248)).copyTo(garbled(cv::Rect(0, 232, 640, 248)));
    // Or each block flat at the room's mean there, one in five white.
    cv::Mat specks = room(rng);
    for (int y = 224; y < 480; y += 8)
        for (int x = y == 224 ? 296 : 0; x < 640; x += 8) {
            cv::Mat block(specks, cv::Rect(x, y, 8, 8));
            block.setTo(rng.uniform(0, 5) == 0 ? cv::Scalar::all(255) : cv::mean(block));
        }
    const struct {
        const char *name;
        cv::Mat after;
        bool torn;
    } cases[] = {
        {"noise alone", room(rng), false},
        {"brighter from the middle of a row on", from(224, 300, cv::Scalar(40, 40, 40)), true},
        {"darker from the start of a row on", from(160, 0, cv::Scalar(-25, -25, -25)), true},
        {"in one colour only", from(288, 100, cv::Scalar(30, 0, 0)), true},
        {"far brighter, cut off at white", from(224, 0, cv::Scalar(200, 200, 200)), true},
        {"a small offset", from(224, 0, cv::Scalar(12, 12, 12)), true},
        {"grey below the middle", grey_below, true},
        {"wrong blocks from the middle of a row on", garbled, true},
        {"flat blocks with white specks from the middle of a row on", specks, true},
        {"in the last rows only", from(432, 0, cv::Scalar(40, 40, 40)), true},
        {"a light: the whole frame brighter", light, false},
        {"someone walking", walker, false},
        {"a part of the room darker, not to its edges",
         changed(cv::Rect(80, 240, 480, 240), cv::Scalar(-40, -40, -40)), false},
        {"someone close by, filling the lower third but for its sides", cleared, false},
        {"too little to matter", from(224, 0, cv::Scalar(4, 4, 4)), false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(torn(c.after, before), c.torn) << c.name;
        // Which of the two is torn is not told.
        EXPECT_EQ(torn(before, c.after), c.torn) << c.name << ", the other way";
    }
}

TEST(Torn, FramesOfAnotherSizeAreNotCompared)
{
    cv::RNG rng(2);
    cv::Mat small(240, 320, CV_8UC3, cv::Scalar(0, 0, 0));
    EXPECT_FALSE(torn(small, room(rng)));
}
