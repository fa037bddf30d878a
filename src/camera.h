// The camera: opening it, its formats and sizes, why it cannot be opened,
// and whole frames. A Motion-JPEG camera's frames are taken as the bytes
// it gave and decoded here, so that a broken one (empty, cut short, its
// picture data lost) is known and skipped, and one of another size than
// the driver states is taken at its own size. The loop asks for whole
// frames and knows nothing of formats.
#pragma once

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "timing.h"

// Seconds: with no whole frame for STALLED_AFTER, a live camera that still
// gives broken ones counts as lost, as one that gives none does; at most
// SETTLE_MAX after it starts streaming, its picture counts as settled.
constexpr double STALLED_AFTER = 10, SETTLE_MAX = 10;
// Broken frames, and frames skipped for their size, are said at most once
// per this many seconds.
constexpr double BROKEN_SAID_EVERY = 60;
// A take for a size skips at most this many frames of another size in a
// row: a camera that sends two sizes by turns gives the size asked for
// again at the next frame, while one that switched gives no more of it.
constexpr int OTHER_SIZE_SKIPS = 3;

// What the loop knows of its camera: whether it is live, how many stale
// frames to drop before a grab, whether its frames are decoded here, when
// it started streaming (monotonic), whether the picture has settled since
// and whether no pair has been judged since, when it gave its last whole
// frame (and on the monotonic clock, from the open on), whether the last
// frame it gave was broken, the frame size last said to differ from the
// driver's, and the cells of the last decoded frame found whole and of one
// held as torn since (see torn.h; empty when there is none).
struct camera {
    bool live;
    int stale;
    bool raw;
    double streaming_since;
    bool armed, first_pair;
    instant last_frame_at;
    double whole_at;
    bool last_broken;
    cv::Size told;
    int other_sizes;
    cv::Mat trusted, suspect;
};

// How a take went: a whole frame, a broken one (skipped: nothing of it is
// kept), a whole one of another size than asked for (skipped), or none
// (the camera is gone, stalled, or its frames are over).
enum frame_taken { FRAME_WHOLE, FRAME_BROKEN, FRAME_OTHER_SIZE, FRAME_NONE };

// A camera index or a device under /dev/ is a live camera; any other source
// (a video file, an image sequence) is read one frame per grab.
bool camera_is_live();

// Keeps OpenCV's own messages out of the program's output for the run.
void quiet_camera_library();

// Opens the camera source: a live camera with OpenCV's V4L2 backend, any
// other with the backend OpenCV finds for it. Returns whether it opened.
bool open_camera(cv::VideoCapture &capture, camera *cam);

// Says the size and format a live camera gives.
void say_stream(cv::VideoCapture &capture);

// Why the live camera cannot be opened: what the system says of its
// device, that another program uses it (named, with its pid, when the
// system shows it), or the formats it offers, none of which the alarm
// reads.
void why_not_opened(char *reason, size_t size);

// Why a live camera that was open gives no whole frame: what the system
// says of its device, that another program uses it, or else that its
// frames stopped, or were all broken (the last it gave was).
void why_no_frames(const camera *cam, char *reason, size_t size);

// Takes a frame into image, after dropping the stale ones queued before
// it. Only a whole frame changes image. Given a size, a frame of another
// size is skipped, unless OTHER_SIZE_SKIPS were skipped just before it.
frame_taken take_frame(cv::VideoCapture &capture, camera *cam, cv::Mat &image,
                       cv::Size size = cv::Size());

// Whether the picture of a camera not yet armed still settles after it
// started streaming (exposure, white balance): while a pair shows motion,
// for at most SETTLE_MAX seconds, so that a scene that moves from the
// start is still judged in the end; and at the first pair after an open,
// however late it comes, whose first frame had none before it to be told
// torn by. Notes that a pair was judged.
bool still_settling(camera *cam, bool motion);

// Says, at most once per BROKEN_SAID_EVERY seconds and only when there
// were some, how many broken frames, and how many frames of another size
// than asked for, were skipped since the last line (now: monotonic
// seconds).
void say_skipped_frames(double now);

// Decodes the JPEG bytes into a BGR image. Returns false when the frame is
// broken: empty, not decodable, declaring more than most_pixels pixels (or
// a side beyond any camera's), or with picture data lost on the way; bytes
// skipped before a marker of the header are not a loss. A frame's header is
// checked before any memory is set aside for its picture.
bool decode_jpeg(const unsigned char *data, size_t size, unsigned long most_pixels,
                 cv::Mat &image);
