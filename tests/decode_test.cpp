// The program's own Motion-JPEG decoder: which frames are broken, and that
// a whole frame after a broken one decodes as ever.
#include <gtest/gtest.h>

#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "camera.h"

static std::vector<uchar> whole_jpeg()
{
    cv::Mat picture(480, 640, CV_8UC3);
    std::vector<uchar> jpeg;

    cv::randu(picture, 0, 256);
    cv::imencode(".jpg", picture, jpeg);
    return jpeg;
}

TEST(Decode, BrokenFramesAndWholeOnes)
{
    const std::vector<uchar> whole = whole_jpeg();
    std::vector<uchar> cut(whole.begin(), whole.begin() + whole.size() / 2);
    std::vector<uchar> garbage = whole;
    for (size_t i = 0; i < 64; i++)
        garbage[garbage.size() / 2 + i] = static_cast<uchar>(i * 37);
    // OpenCV may hand a frame over a few bytes short: with only its end
    // marker missing, the picture is whole.
    std::vector<uchar> no_end(whole.begin(), whole.end() - 2);
    std::vector<uchar> stray = whole;
    stray.insert(stray.begin() + 2, {0x00, 0x11, 0x22, 0x33});
    const struct {
        const char *name;
        const std::vector<uchar> &bytes;
        bool whole;
    } cases[] = {
        {"whole", whole, true}, {"cut short", cut, false}, {"garbage", garbage, false},
        {"without its end marker", no_end, true},
        {"stray bytes before a marker", stray, true},
    };
    cv::Mat image;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode_jpeg(c.bytes.data(), c.bytes.size(), image), c.whole);
        ASSERT_TRUE(decode_jpeg(whole.data(), whole.size(), image));
        EXPECT_EQ(image.size(), cv::Size(640, 480));
        EXPECT_EQ(image.type(), CV_8UC3);
    }
    EXPECT_FALSE(decode_jpeg(whole.data(), 0, image));
    EXPECT_FALSE(decode_jpeg(garbage.data() + 100, 500, image));
}
