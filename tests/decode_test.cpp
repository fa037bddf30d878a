// The program's own Motion-JPEG decoder: which frames are broken, and that
// a whole frame after a broken one decodes as ever.
#include <gtest/gtest.h>

#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "camera.h"

// The most pixels the frames below may have: those of the camera's 640x480.
static const unsigned long CAMERA_PIXELS = 640 * 480;

static std::vector<uchar> whole_jpeg(bool progressive = false, cv::Size size = {640, 480})
{
    cv::Mat picture(size, CV_8UC3);
    std::vector<uchar> jpeg;

    cv::randu(picture, 0, 256);
    cv::imencode(".jpg", picture, jpeg, {cv::IMWRITE_JPEG_PROGRESSIVE, progressive ? 1 : 0});
    return jpeg;
}

// The JPEG with its frame header (marker sof) declaring another size.
static std::vector<uchar> declaring(std::vector<uchar> jpeg, uchar sof, int width, int height)
{
    for (size_t i = 2; i + 9 <= jpeg.size(); i++)
        if (jpeg[i] == 0xff && jpeg[i + 1] == sof) {
            jpeg[i + 5] = static_cast<uchar>(height >> 8);
            jpeg[i + 6] = static_cast<uchar>(height);
            jpeg[i + 7] = static_cast<uchar>(width >> 8);
            jpeg[i + 8] = static_cast<uchar>(width);
            return jpeg;
        }
    ADD_FAILURE() << "no frame header";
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
    // A header may declare a picture of any size; progressive, libjpeg
    // would set aside all of its coefficients at the start.
    const std::vector<uchar> progressive = whole_jpeg(true);
    std::vector<uchar> huge = declaring(progressive, 0xc2, 20000, 20000);
    std::vector<uchar> largest = declaring(progressive, 0xc2, 65500, 65500);
    std::vector<uchar> wider = declaring(whole, 0xc0, 641, 480);
    std::vector<uchar> turned = whole_jpeg(false, {480, 640});
    const struct {
        const char *name;
        const std::vector<uchar> &bytes;
        bool whole;
    } cases[] = {
        {"whole", whole, true}, {"cut short", cut, false}, {"garbage", garbage, false},
        {"without its end marker", no_end, true},
        {"stray bytes before a marker", stray, true},
        {"progressive", progressive, true},
        {"progressive, declaring 20000x20000", huge, false},
        {"progressive, declaring 65500x65500", largest, false},
        {"declaring more pixels than the camera's", wider, false},
        {"the camera's pixels the other way round", turned, true},
    };
    cv::Mat image;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode_jpeg(c.bytes.data(), c.bytes.size(), CAMERA_PIXELS, image), c.whole);
        ASSERT_TRUE(decode_jpeg(whole.data(), whole.size(), CAMERA_PIXELS, image));
        EXPECT_EQ(image.size(), cv::Size(640, 480));
        EXPECT_EQ(image.type(), CV_8UC3);
    }
    EXPECT_FALSE(decode_jpeg(whole.data(), 0, CAMERA_PIXELS, image));
    EXPECT_FALSE(decode_jpeg(garbage.data() + 100, 500, CAMERA_PIXELS, image));
}
