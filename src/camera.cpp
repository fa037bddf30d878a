#include "camera.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// After cstdio, which it needs.
#include <jerror.h>
#include <jpeglib.h>

#include <opencv2/core/utils/logger.hpp>

#include "config.h"
#include "names.h"
#include "output.h"
#include "torn.h"

// A frame larger than this on either side is not a picture any camera
// gives: its header is broken. Nor is one of more pixels than its driver
// says it sends, or than this when the driver says no size.
static const unsigned FRAME_SIDE_MAX = 16384;
static const unsigned long FRAME_PIXELS_MAX = 64UL * 1024 * 1024;
static const uint32_t MJPG = cv::VideoWriter::fourcc('M', 'J', 'P', 'G');

static bool camera_is_index()
{
    return camera_source[strspn(camera_source, "0123456789")] == '\0';
}

bool camera_is_live()
{
    return camera_is_index() || strncmp(camera_source, "/dev/", 5) == 0;
}

void quiet_camera_library()
{
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
}

// Says what OpenCV raised on the camera; the same message again only after
// a minute, not at every try to open it.
static void report_camera_error(const cv::Exception &e)
{
    static char last[256];
    static throttle said;

    if (strncmp(last, e.err.c_str(), sizeof last - 1) != 0)
        said = {};
    if (!once_per(&said, 60, monotonic_now()))
        return;
    snprintf(last, sizeof last, "%s", e.err.c_str());
    complain("camera %s: OpenCV error: %s\n", camera_source, e.err.c_str());
}

// The frame size asked for, missed by this many pixels in width and height
// by the size the camera gives.
static long size_miss(cv::VideoCapture &capture)
{
    return labs(static_cast<long>(capture.get(cv::CAP_PROP_FRAME_WIDTH)) - frame_width) +
           labs(static_cast<long>(capture.get(cv::CAP_PROP_FRAME_HEIGHT)) - frame_height);
}

static uint32_t fourcc_of(cv::VideoCapture &capture)
{
    return static_cast<uint32_t>(static_cast<int64_t>(capture.get(cv::CAP_PROP_FOURCC)));
}

// Asks a live camera for the configured frame size, in the format OpenCV
// chooses (YUYV when the camera has it) or else in Motion-JPEG, which many
// webcams offer alone in their larger sizes. When neither gives the size,
// the format that gives the nearer one stays, the first on a tie.
static void ask_frame_size(cv::VideoCapture &capture)
{
    capture.set(cv::CAP_PROP_FRAME_WIDTH, frame_width);
    capture.set(cv::CAP_PROP_FRAME_HEIGHT, frame_height);
    uint32_t first = fourcc_of(capture);
    long miss = size_miss(capture);
    if (miss == 0 || first == MJPG)
        return;
    capture.set(cv::CAP_PROP_FOURCC, MJPG);
    if (fourcc_of(capture) == MJPG && size_miss(capture) < miss)
        return;
    capture.set(cv::CAP_PROP_FOURCC, first);
}

// A format's code as text: anything but a printable character (the code
// comes from the driver) is shown as '?'.
static void print_fourcc(char format[5], uint32_t fourcc)
{
    for (int i = 0; i < 4; i++) {
        char c = static_cast<char>(fourcc >> (8 * i) & 0xff);
        format[i] = c >= ' ' && c < 0x7f ? c : '?';
    }
    format[4] = '\0';
}

void say_stream(cv::VideoCapture &capture)
{
    int width = static_cast<int>(capture.get(cv::CAP_PROP_FRAME_WIDTH));
    int height = static_cast<int>(capture.get(cv::CAP_PROP_FRAME_HEIGHT));
    char format[5];

    print_fourcc(format, fourcc_of(capture));
    if (frame_width > 0 && (width != frame_width || height != frame_height))
        say("camera %s: %dx%d %s, not the %dx%d asked for\n", camera_source, width, height, format,
            frame_width, frame_height);
    else
        say("camera %s: %dx%d %s\n", camera_source, width, height, format);
}

// Motion-JPEG frames are taken as the camera gave them, to be decoded
// here; in any other format OpenCV converts them. Returns whether they
// are taken so.
static bool take_raw(cv::VideoCapture &capture)
{
    if (fourcc_of(capture) != MJPG)
        return false;
    capture.set(cv::CAP_PROP_CONVERT_RGB, 0);
    return capture.get(cv::CAP_PROP_CONVERT_RGB) == 0;
}

// Opens the camera source. A live camera is asked for the configured frame
// size (see ask_frame_size) and a one-frame queue; its driver may keep more
// frames queued than that, all taken during the pause before a grab, so
// each grab first drops as many frames as the queue it granted (at least
// one). Another source drops none. OpenCV's exceptions (some drivers raise
// them) count as a camera that cannot be opened, with their message. A
// live camera is opened with OpenCV's V4L2 backend alone, the one a camera
// device needs: no other backend's libraries, threads or caches (the
// GStreamer one would write its registry into the service's home, the
// base directory) are started, at the start nor while it is lost.
bool open_camera(cv::VideoCapture &capture, camera *cam)
{
    try {
        if (!cam->live)
            capture.open(camera_source);
        else if (camera_is_index())
            capture.open(atoi(camera_source), cv::CAP_V4L2);
        else
            capture.open(camera_source, cv::CAP_V4L2);
        cam->stale = 0;
        cam->raw = false;
        cam->armed = !cam->live;
        cam->first_pair = true;
        cam->streaming_since = cam->whole_at = monotonic_now();
        cam->told = cv::Size();
        cam->other_sizes = 0;
        cam->trusted.release();
        cam->suspect.release();
        if (!cam->live || !capture.isOpened())
            return capture.isOpened();
        if (frame_width > 0)
            ask_frame_size(capture);
        capture.set(cv::CAP_PROP_BUFFERSIZE, 1);
        cam->stale = std::max(1, static_cast<int>(capture.get(cv::CAP_PROP_BUFFERSIZE)));
        cam->raw = take_raw(capture);
        return true;
    } catch (const cv::Exception &e) {
        report_camera_error(e);
        capture.release();
        return false;
    }
}

bool still_settling(camera *cam, bool motion)
{
    bool first = cam->first_pair;

    cam->first_pair = false;
    return motion && (first || seconds_since(cam->streaming_since) < SETTLE_MAX);
}

// The formats a V4L2 device offers, as "H264, YUYV", into list.
static void list_formats(int fd, char *list, size_t size)
{
    struct v4l2_fmtdesc desc;
    size_t used = 0;

    list[0] = '\0';
    for (unsigned i = 0; i < 32; i++) {
        char format[5];
        memset(&desc, 0, sizeof desc);
        desc.index = i;
        desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (ioctl(fd, VIDIOC_ENUM_FMT, &desc) == -1)
            break;
        print_fourcc(format, desc.pixelformat);
        int n = snprintf(list + used, size - used, "%s%s", used > 0 ? ", " : "", format);
        if (n < 0 || static_cast<size_t>(n) >= size - used)
            break;
        used += n;
    }
}

// Whether the device is owned by another open of it: the driver refuses
// this one buffers, even none.
static bool device_busy(int fd)
{
    struct v4l2_requestbuffers none;

    memset(&none, 0, sizeof none);
    none.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    none.memory = V4L2_MEMORY_MMAP;
    return ioctl(fd, VIDIOC_REQBUFS, &none) == -1 && errno == EBUSY;
}

// Whether process pid holds the file of st open.
static bool holds_open(const char *pid, const struct stat *device)
{
    char path[64];
    struct stat st;
    bool holds = false;

    snprintf(path, sizeof path, "/proc/%.16s/fd", pid);
    DIR *fds = opendir(path);
    if (fds == nullptr)
        return false;
    while (struct dirent *fd = readdir(fds)) {
        snprintf(path, sizeof path, "/proc/%.16s/fd/%.16s", pid, fd->d_name);
        if (fd->d_name[0] != '.' && stat(path, &st) == 0 && st.st_dev == device->st_dev &&
            st.st_ino == device->st_ino) {
            holds = true;
            break;
        }
    }
    closedir(fds);
    return holds;
}

// The name of process pid, as the system has it, into name: anything but
// a printable character is shown as '?'.
static void program_name(const char *pid, char *name, size_t size)
{
    char path[64];

    snprintf(path, sizeof path, "/proc/%.16s/comm", pid);
    name[0] = '\0';
    FILE *comm = fopen(path, "re");
    if (comm == nullptr)
        return;
    if (fgets(name, static_cast<int>(size), comm) == nullptr)
        name[0] = '\0';
    fclose(comm);
    name[strcspn(name, "\n")] = '\0';
    for (char *c = name; *c != '\0'; c++)
        *c = *c >= ' ' && *c < 0x7f ? *c : '?';
}

// Another process that holds the device open, as ": NAME, pid PID" into
// owner; empty when none can be seen (the system shows only one's own
// processes to a user other than root).
static void find_owner(const char *device, char *owner, size_t size)
{
    char self[32], name[32];
    struct stat st;

    owner[0] = '\0';
    if (stat(device, &st) == -1)
        return;
    snprintf(self, sizeof self, "%ld", static_cast<long>(getpid()));
    DIR *proc = opendir("/proc");
    if (proc == nullptr)
        return;
    while (struct dirent *entry = readdir(proc)) {
        const char *pid = entry->d_name;
        if (pid[strspn(pid, "0123456789")] != '\0' || strcmp(pid, self) == 0 ||
            !holds_open(pid, &st))
            continue;
        program_name(pid, name, sizeof name);
        snprintf(owner, size, ": %s, pid %.16s", name, pid);
        break;
    }
    closedir(proc);
}

// The device of the live camera, opened (or -1), its path into device;
// when it cannot be opened, or is in use by another program, the reason
// is written into reason (else it is left as it is).
static int open_device(char *device, size_t device_size, char *reason, size_t size)
{
    char owner[64];

    if (camera_is_index())
        snprintf(device, device_size, "/dev/video%s", camera_source);
    else
        snprintf(device, device_size, "%s", camera_source);
    int fd = open(device, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd == -1) {
        snprintf(reason, size, "%s: %s", device, strerror(errno));
        return -1;
    }
    if (!device_busy(fd))
        return fd;
    close(fd);
    find_owner(device, owner, sizeof owner);
    snprintf(reason, size, "camera %s is in use by another program%s", camera_source, owner);
    return -1;
}

void why_not_opened(char *reason, size_t size)
{
    char device[FULL_FILENAME_SIZE], formats[128];

    int fd = open_device(device, sizeof device, reason, size);
    if (fd == -1)
        return;
    list_formats(fd, formats, sizeof formats);
    close(fd);
    if (formats[0] != '\0')
        snprintf(reason, size, "%s offers no format the alarm can read: %s", device, formats);
    else
        snprintf(reason, size, "%s opens, but gives no video", device);
}

void why_no_frames(const camera *cam, char *reason, size_t size)
{
    char device[FULL_FILENAME_SIZE];

    int fd = open_device(device, sizeof device, reason, size);
    if (fd == -1)
        return;
    close(fd);
    if (cam->last_broken)
        snprintf(reason, size, "its frames were all broken");
    else
        snprintf(reason, size, "its frames stopped");
}

// The frames skipped since the line that last said so, and since when:
// broken ones, and those of another size than asked for (with the two
// sizes of the last).
static struct skipped {
    long count;
    double since;
} broken_unsaid, other_size_unsaid;
static cv::Size asked, other;

// Counts a frame skipped now (monotonic seconds).
static void count_skipped(skipped *frames, double now)
{
    if (frames->count == 0)
        frames->since = now;
    frames->count++;
}

// Whether the frames skipped are due to be said now.
static bool skipped_due(const skipped *frames, double now)
{
    return frames->count > 0 && now - frames->since >= BROKEN_SAID_EVERY;
}

void say_skipped_frames(double now)
{
    if (skipped_due(&broken_unsaid, now)) {
        say("camera %s: %ld broken frames skipped in the last minute\n", camera_source,
            broken_unsaid.count);
        broken_unsaid.count = 0;
    }
    if (skipped_due(&other_size_unsaid, now)) {
        say("camera %s: %ld frames of %dx%d skipped in the last minute, for pairs of frames of "
            "%dx%d\n",
            camera_source, other_size_unsaid.count, other.width, other.height, asked.width,
            asked.height);
        other_size_unsaid.count = 0;
    }
}

// A broken frame from a live camera: skipped and counted, unless the
// camera has given nothing whole for so long that it is stalled.
static frame_taken broken(camera *cam)
{
    double now = monotonic_now();

    cam->last_broken = true;
    if (now - cam->whole_at >= STALLED_AFTER)
        return FRAME_NONE;
    count_skipped(&broken_unsaid, now);
    return FRAME_BROKEN;
}

// Says once when a camera's frames are not of the size its driver states:
// they are watched at their own size.
static void check_size(cv::VideoCapture &capture, camera *cam, const cv::Mat &frame)
{
    int width = static_cast<int>(capture.get(cv::CAP_PROP_FRAME_WIDTH));
    int height = static_cast<int>(capture.get(cv::CAP_PROP_FRAME_HEIGHT));

    if (frame.size() == cv::Size(width, height) || frame.size() == cam->told)
        return;
    cam->told = frame.size();
    say("camera %s: frames are %dx%d, the driver says %dx%d\n", camera_source, frame.cols,
        frame.rows, width, height);
}

// The most pixels a frame of the camera may have: as many as its driver
// says its frames have (a frame may be smaller, never larger).
static unsigned long driver_pixels(cv::VideoCapture &capture)
{
    double pixels = capture.get(cv::CAP_PROP_FRAME_WIDTH) * capture.get(cv::CAP_PROP_FRAME_HEIGHT);

    return pixels >= 1 && pixels < FRAME_PIXELS_MAX ? static_cast<unsigned long>(pixels)
                                                     : FRAME_PIXELS_MAX;
}

// Whether a decoded frame is torn (see torn.h) against the last one found
// whole. A frame torn against it is held as a suspect and skipped; the next
// frame tells: torn against both, it is the next suspect; whole against the
// suspect, the change was the scene's (or the frame trusted was torn), and
// it is whole. The first frame after an open has nothing to be told by.
static bool is_torn(camera *cam, const cv::Mat &frame)
{
    static cv::Mat cells;

    cell_means(frame, cells);
    bool torn = !cam->trusted.empty() && torn_apart(cells, cam->trusted) &&
                (cam->suspect.empty() || torn_apart(cells, cam->suspect));
    if (torn) {
        cv::swap(cells, cam->suspect);
        return true;
    }
    cv::swap(cells, cam->trusted);
    cam->suspect.release();
    return false;
}

frame_taken take_frame(cv::VideoCapture &capture, camera *cam, cv::Mat &image, cv::Size size)
{
    // Kept from take to take: the frame is taken into it and, whole,
    // swapped with image, so that memory of a frame's size is used again.
    static cv::Mat taken, bytes;
    bool grabbed = true, whole;

    try {
        // Right after a frame of another size, the next one queued is the
        // next the camera made: it is the one wanted, not a stale one.
        for (int i = cam->other_sizes > 0 ? cam->stale : 0; i < cam->stale && grabbed; i++)
            grabbed = capture.grab();
        grabbed = grabbed && capture.grab();
    } catch (const cv::Exception &e) {
        report_camera_error(e);
        grabbed = false;
    }
    if (!grabbed) {
        cam->last_broken = false;
        return FRAME_NONE;
    }
    try {
        if (cam->raw)
            whole = capture.retrieve(bytes) && bytes.isContinuous() &&
                    decode_jpeg(bytes.data, bytes.total() * bytes.elemSize(),
                                driver_pixels(capture), taken) &&
                    !is_torn(cam, taken);
        else
            whole = capture.retrieve(taken) && !taken.empty();
    } catch (const cv::Exception &e) {
        // A frame OpenCV cannot hand over is a broken one: the camera is
        // still there.
        whole = false;
    }
    if (!whole)
        return cam->live ? broken(cam) : FRAME_NONE;
    cam->last_broken = false;
    if (cam->live) {
        cam->last_frame_at = instant_now();
        cam->whole_at = cam->last_frame_at.mono;
        check_size(capture, cam, taken);
    }
    if (!size.empty() && taken.size() != size && cam->other_sizes < OTHER_SIZE_SKIPS) {
        cam->other_sizes++;
        asked = size;
        other = taken.size();
        count_skipped(&other_size_unsaid, monotonic_now());
        return FRAME_OTHER_SIZE;
    }
    cam->other_sizes = 0;
    cv::swap(taken, image);
    return FRAME_WHOLE;
}

// libjpeg's errors end the decode; its warnings are noted, never printed.
struct jpeg_errors {
    jpeg_error_mgr manager;
    jmp_buf failed;
    bool scanning, lost;
};

static void jpeg_failed(j_common_ptr decoder)
{
    longjmp(reinterpret_cast<jpeg_errors *>(decoder->err)->failed, 1);
}

// A warning (level -1) that says picture data was lost marks the frame
// broken: the data segment ended before the picture did (a frame cut
// short: the end of the file alone is not, when only the end marker is
// missing, as in a frame OpenCV hands over up to 3 bytes short), a bad
// code, a resync. Bytes skipped before a marker of the header, which some
// webcams add to every frame, lose nothing; skipped after the picture data
// began, they are data the picture did not take: noise decoded in its
// place.
static void jpeg_warned(j_common_ptr decoder, int level)
{
    jpeg_errors *errors = reinterpret_cast<jpeg_errors *>(decoder->err);
    int code = errors->manager.msg_code;

    if (level == -1 && (code == JWRN_HIT_MARKER || code == JWRN_HUFF_BAD_CODE ||
                        code == JWRN_MUST_RESYNC ||
                        (code == JWRN_EXTRANEOUS_DATA && errors->scanning)))
        errors->lost = true;
}

static void jpeg_silent(j_common_ptr) {}

// Rows handed to libjpeg at once.
static const int ROWS_AT_ONCE = 16;

bool decode_jpeg(const unsigned char *data, size_t size, unsigned long most_pixels,
                 cv::Mat &image)
{
    static jpeg_decompress_struct decoder;
    static jpeg_errors errors;
    static bool made;
    JSAMPROW rows[ROWS_AT_ONCE];

    if (size == 0)
        return false;
    if (!made) {
        decoder.err = jpeg_std_error(&errors.manager);
        errors.manager.error_exit = jpeg_failed;
        errors.manager.emit_message = jpeg_warned;
        errors.manager.output_message = jpeg_silent;
        jpeg_create_decompress(&decoder);
        made = true;
    }
    errors.scanning = errors.lost = false;
    if (setjmp(errors.failed) != 0) {
        jpeg_abort_decompress(&decoder);
        return false;
    }
    jpeg_mem_src(&decoder, data, static_cast<unsigned long>(size));
    jpeg_read_header(&decoder, TRUE);
    // Checked before libjpeg sets aside memory for the picture: for a
    // progressive one, that is all of its coefficients at once.
    if (decoder.image_width > FRAME_SIDE_MAX || decoder.image_height > FRAME_SIDE_MAX ||
        static_cast<unsigned long>(decoder.image_width) * decoder.image_height > most_pixels) {
        jpeg_abort_decompress(&decoder);
        return false;
    }
    decoder.out_color_space = JCS_EXT_BGR;
    jpeg_start_decompress(&decoder);
    errors.scanning = true;
    if (decoder.output_components != 3) {
        jpeg_abort_decompress(&decoder);
        return false;
    }
    image.create(static_cast<int>(decoder.output_height), static_cast<int>(decoder.output_width),
                 CV_8UC3);
    while (decoder.output_scanline < decoder.output_height && !errors.lost) {
        int n = 0;
        for (; n < ROWS_AT_ONCE && decoder.output_scanline + n < decoder.output_height; n++)
            rows[n] = image.ptr(static_cast<int>(decoder.output_scanline) + n);
        jpeg_read_scanlines(&decoder, rows, n);
    }
    if (errors.lost) {
        jpeg_abort_decompress(&decoder);
        return false;
    }
    jpeg_finish_decompress(&decoder);
    return !errors.lost;
}
