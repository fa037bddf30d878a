/* An emulated V4L2 camera for the tests, loaded with LD_PRELOAD: it takes
 * over one device path (/dev/video0 unless FAKE_CAMERA_DEVICE says
 * otherwise) and answers the calls a V4L2 capture program makes on it, as
 * the kernel's videobuf2 queue does with MMAP buffers:
 *
 * - the formats of FAKE_CAMERA_FORMATS, such as "YUYV:640x480,MJPG:1920x1080"
 *   (default "YUYV:1920x1080"): each in the sizes of SIZES up to the size
 *   named (ENUM_FMT, ENUM_FRAMESIZES). S_FMT grants the format asked for
 *   when there is one, else the first, as uvcvideo does, in its size
 *   nearest to the one asked; the first format in 640x480 (or its nearest)
 *   at the start. A Motion-JPEG frame is the same picture, encoded with
 *   libjpeg;
 * - REQBUFS grants at least FAKE_CAMERA_MIN_BUFFERS buffers (default 1);
 * - streaming, a producer fills only queued buffers, in queue order, 30
 *   frames a second; DQBUF returns the oldest filled buffer, and a frame
 *   that comes when no buffer is queued is dropped;
 * - the descriptor is an eventfd, readable while a filled buffer waits, so
 *   that the kernel's own select and poll wake the program; it always acts
 *   as opened with O_NONBLOCK (DQBUF fails with EAGAIN when nothing
 *   waits), as OpenCV opens it;
 * - FAKE_CAMERA_UNPLUG_AT seconds after the first open, every ioctl and
 *   mmap fails with ENODEV, as for a USB camera pulled out, and the device
 *   cannot be opened; FAKE_CAMERA_REPLUG_AT seconds after the first open,
 *   it can be opened again and works as before. Both may be lists, such as
 *   "3,15" and "12,24": the n-th unplug waits for the replug before it;
 *   from FAKE_CAMERA_STALL_AT seconds on, no more frames come;
 * - FAKE_CAMERA_PRESENT names a file: while it is missing the device
 *   cannot be opened (ENOENT), as a camera not plugged in yet;
 * - a format H264 may be offered beside the others; OpenCV reads none of it;
 * - FAKE_CAMERA_SHARED names a file that stands for the device node, shared
 *   by every process that loads this camera with it: a process that opened
 *   the device holds the file open (as /proc shows of a device), stat of
 *   the device's path says the file's, and the first process to set a
 *   format, ask for buffers or stream owns the device until it closes it;
 *   the others get EBUSY there, as from uvcvideo.
 *
 * Motion-JPEG frames break as a webcam's do: FAKE_CAMERA_BROKEN says how
 * (empty: no bytes; short: cut in half; garbage: 64 bytes of noise in the
 * middle of the picture data; extraneous: stray bytes before a marker,
 * which lose nothing; grey: a whole JPEG whose lower half is grey;
 * silent: 64 bytes of noise in the middle of the picture data that libjpeg
 * decodes without a warning, into a picture whose lower part is another
 * brightness or blocks of another picture; huge: a progressive JPEG whose header declares
 * FAKE_CAMERA_HUGE, 20000x20000 unless set), for FAKE_CAMERA_BROKEN_BURST frames in a row (default 1)
 * from every FAKE_CAMERA_BROKEN_EVERY-th frame on (1: every frame).
 * FAKE_CAMERA_JPEG_SIZE ("1280x720") makes the JPEGs of that size, whatever
 * size the driver states; FAKE_CAMERA_ALTERNATE ("320x240") makes every
 * frame of an odd number of that size instead. With FAKE_CAMERA_QUALITY
 * the JPEGs are in colour, 4:2:2, at that quality, as webcams send them
 * (without it: grey, at quality 85).
 *
 * Each frame is grey, at a level that stays put (FAKE_CAMERA_SCENE=quiet,
 * the default; FAKE_CAMERA_CHANGE_AT seconds after the first open it takes
 * another level for FAKE_CAMERA_CHANGE_FOR seconds (default 2), as someone
 * who walks past; it may list moments, such as "20,40") or takes the next of six levels every 20
 * frames (busy; FAKE_CAMERA_BUSY_FROM seconds after the first open, quiet
 * until then). For FAKE_CAMERA_RAMP seconds after each STREAMON the level
 * rises steadily from 30 % of its value, as a webcam's exposure settles;
 * with FAKE_CAMERA_DUSK seconds it falls steadily after the first open to a
 * third of the quiet level, and stays there. With FAKE_CAMERA_NOISE (0
 * included), FAKE_CAMERA_DUSK or FAKE_CAMERA_WALKER the scene is a room as
 * a sensor sees it: a still texture about the level with fine detail off
 * the JPEG block grid, a walker, noise that grows as the light falls, a
 * part of the room in the dark (FAKE_CAMERA_DARK) and a gain step
 * (FAKE_CAMERA_GAIN_AT) (draw_room), without the frame number. Else it
 * carries its frame number (from 1, counting dropped frames) in 16 blocks
 * of 16x16 pixels at the top left, bit 15 first: white for 1, black for 0.
 * Those survive JPEG, so that a snapshot tells which frame it is.
 * FAKE_CAMERA_LOG names a file that gets "open T M" at the first open and
 * "frame N T" for every frame produced (T: CLOCK_REALTIME in ns; M:
 * CLOCK_MONOTONIC in seconds), "walker-enters N" at the first frame with
 * the walker, "try M ok" or "try M refused" at every
 * later open of the device, "streamon" at each STREAMON, "dq N B S" for
 * every frame taken from the queue (B: 1 when it is broken; S: its bytes),
 * and at close
 * "producer-cpu-ns C", the CPU time of the producer thread, which is the
 * camera's and not the program's.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <math.h>
#include <setjmp.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

/* After stdio.h, which it needs. */
#include <jpeglib.h>

#define MAX_BUFFERS 32
#define FPS 30
#define BLOCK 16
#define BITS 16

#define MAX_FORMATS 4
#define JPEG_QUALITY 85

static const struct { unsigned width, height; } SIZES[] = {
    {320, 240}, {640, 480}, {1280, 720}, {1920, 1080},
};
#define SIZE_COUNT (sizeof SIZES / sizeof SIZES[0])

/* A format the camera offers: in the sizes of SIZES up to `sizes`. */
struct format {
    uint32_t fourcc;
    unsigned sizes;
};
static const int LEVELS[] = {40, 200, 90, 150, 60, 230};
/* The level of the quiet scene, and the one it changes to. */
static const int QUIET = 120, CHANGED = 200;

struct buffer {
    int queued, filled, broken;
    long order; /* of queueing while queued, of filling while filled */
    int drawn_level; /* the background last drawn into it, or -1 */
    struct v4l2_buffer info;
};

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static struct {
    int fd;              /* the eventfd the program holds, or -1 */
    int shared_fd;       /* FAKE_CAMERA_SHARED held open meanwhile, or -1 */
    int memfd;           /* the buffers' memory */
    struct format formats[MAX_FORMATS];
    unsigned format_count;
    uint32_t fourcc;     /* the format granted */
    unsigned width, height, count;
    size_t size;         /* of one buffer, page aligned */
    struct buffer buffers[MAX_BUFFERS];
    long orders;
    int streaming, stop, unplugged, replugs;
    int walker_seen;     /* whether the walker has entered */
    double streamed_at;  /* monotonic seconds of the last STREAMON */
    unsigned frame;
    pthread_t producer;
    long long producer_cpu_ns; /* of the producer threads that have ended */
    unsigned char *row;
    unsigned char *picture; /* a Motion-JPEG frame before encoding: grey */
    int picture_level;   /* the background drawn into it, or -1 */
    double opened_at;    /* monotonic seconds of the first open */
    FILE *log;
} cam = {.fd = -1, .shared_fd = -1, .memfd = -1};

static int (*real_ioctl)(int, unsigned long, ...);
static void *(*real_mmap)(void *, size_t, int, int, int, off_t);
static int (*real_close)(int);
static int (*real_openat)(int, const char *, int, ...);
static int (*real_stat)(const char *, struct stat *);

/* The C library's own calls; the camera's own descriptors go to them. */
static void find_real(void)
{
    if (real_ioctl)
        return;
    real_ioctl = dlsym(RTLD_NEXT, "ioctl");
    real_mmap = dlsym(RTLD_NEXT, "mmap");
    real_close = dlsym(RTLD_NEXT, "close");
    real_openat = dlsym(RTLD_NEXT, "openat");
    real_stat = dlsym(RTLD_NEXT, "stat");
}

static double monotonic(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

static double setting(const char *name, double otherwise)
{
    const char *value = getenv(name);
    return value && *value ? atof(value) : otherwise;
}

/* The n-th moment (from 0) of a setting that lists moments, or -1. */
static double nth_moment(const char *name, int n)
{
    const char *value = getenv(name);

    for (; value && *value && n > 0; n--) {
        value = strchr(value, ',');
        value = value ? value + 1 : NULL;
    }
    return value && *value ? atof(value) : -1;
}

static const char *device(void)
{
    const char *path = getenv("FAKE_CAMERA_DEVICE");
    return path && *path ? path : "/dev/video0";
}

/* Called with the lock held: past the unplug moment, the camera is gone. */
static int gone(void)
{
    double at = nth_moment("FAKE_CAMERA_UNPLUG_AT", cam.replugs);
    if (!cam.unplugged && at >= 0 && monotonic() - cam.opened_at >= at) {
        uint64_t one = 1;
        cam.unplugged = 1;
        if (write(cam.fd, &one, sizeof one) < 0) /* wakes a waiting select */
            perror("fake_camera: eventfd");
    }
    return cam.unplugged;
}

/* The luma at column x of the top rows, which carry the frame number. */
static int number_pixel(unsigned x, unsigned frame, int level)
{
    unsigned bit = x / BLOCK;
    return bit < BITS ? (frame >> (BITS - 1 - bit) & 1 ? 235 : 16) : level;
}

/* Whether the scene is a room's, as a sensor sees it (FAKE_CAMERA_NOISE
 * set, 0 included, or _DUSK or _WALKER): a still texture, the sensor's noise, the light that
 * falls and someone who walks through. */
static int sensor_scene(void)
{
    const char *noise = getenv("FAKE_CAMERA_NOISE");
    return (noise && *noise) || setting("FAKE_CAMERA_DUSK", 0) > 0 ||
           setting("FAKE_CAMERA_WALKER", 0) > 0;
}

/* Normal deviates, drawn once; each pixel takes the next of a fast
 * generator's picks among them. */
#define DEVIATES 65536
static float deviates[DEVIATES];
static uint32_t pick = 2463534242u;

static float next_deviate(void)
{
    pick ^= pick << 13;
    pick ^= pick >> 17;
    pick ^= pick << 5;
    return deviates[pick & (DEVIATES - 1)];
}

static void draw_deviates(void)
{
    unsigned seed = 1;
    for (unsigned i = 0; i < DEVIATES; i += 2) {
        double u = (rand_r(&seed) + 1.0) / (RAND_MAX + 2.0), v = rand_r(&seed) / (RAND_MAX + 1.0);
        double r = sqrt(-2 * log(u));
        deviates[i] = (float)(r * cos(2 * M_PI * v));
        deviates[i + 1] = (float)(r * sin(2 * M_PI * v));
    }
}

static double hashed(uint32_t h)
{
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    return (h % 2001) / 1000.0 - 1;
}

/* The texture of the room at (x, y), from -1 to 1: patches of 8x8 pixels
 * whose edges lie off the JPEG block grid (three pixels across, five
 * down), with fine detail of a pixel's size over them, as a carpet or a
 * plant gives: a JPEG rings about both. */
static double texture(unsigned x, unsigned y)
{
    double patch = hashed(((x + 3) / 8) * 73856093u ^ ((y + 5) / 8) * 19349663u);
    double fine = hashed(x * 83492791u ^ y * 2654435761u);
    return 0.6 * patch + 0.4 * fine;
}

/* Draws the room of sensor_scene() in grey into picture, width x height, at
 * the background level `level`: the texture at 20 % about it, a walker of
 * FAKE_CAMERA_WALKER per cent of the frame (an upright dark block three
 * times as high as wide, FAKE_CAMERA_WALKER_CONTRAST grey levels darker
 * than the room, default 40) from FAKE_CAMERA_WALKER_AT seconds after the
 * first open on, going a third of the frame's width to the right each
 * second and coming in again on the left; then the noise of
 * FAKE_CAMERA_NOISE grey levels (a standard deviation, per pixel and frame),
 * which grows as the light falls below the quiet level. The right
 * FAKE_CAMERA_DARK per cent of the frame's width lie in the dark, at 2/7 of
 * the light (so their noise is 3.5 times the lit part's); from
 * FAKE_CAMERA_GAIN_AT seconds after the first open on, the camera's gain
 * multiplies the noise by FAKE_CAMERA_GAIN (default 3.5) at the same
 * brightness. The frame number is not drawn: its blocks would change more
 * of the picture from frame to frame than a small walker does. */
static void draw_room(unsigned char *picture, unsigned width, unsigned height, unsigned frame,
                      int level)
{
    double share = setting("FAKE_CAMERA_WALKER", 0) / 100;
    double walk = monotonic() - cam.opened_at - setting("FAKE_CAMERA_WALKER_AT", 0);
    double contrast = setting("FAKE_CAMERA_WALKER_CONTRAST", 40);
    double noise = setting("FAKE_CAMERA_NOISE", 0);
    double gain_at = setting("FAKE_CAMERA_GAIN_AT", -1);
    unsigned dark_x = (unsigned)(width * (1 - setting("FAKE_CAMERA_DARK", 0) / 100) + 0.5);
    unsigned walker_w = (unsigned)(sqrt(share * width * height / 3) + 0.5), walker_h = 3 * walker_w;
    unsigned walker_x = walk >= 0 ? (unsigned)(walk * width / 3) % width : 0;
    unsigned walker_y = height > walker_h ? (height - walker_h) / 2 : 0;

    if (gain_at >= 0 && monotonic() - cam.opened_at >= gain_at)
        noise *= setting("FAKE_CAMERA_GAIN", 3.5);
    if (deviates[1] == 0)
        draw_deviates();
    if (share > 0 && walk >= 0 && !cam.walker_seen) {
        cam.walker_seen = 1;
        if (cam.log)
            fprintf(cam.log, "walker-enters %u\n", frame);
    }
    for (unsigned y = 0; y < height; y++) {
        unsigned char *row = picture + (size_t)y * width;
        int in_rows = share > 0 && walk >= 0 && y >= walker_y && y < walker_y + walker_h;
        for (unsigned x = 0; x < width; x++) {
            double light = x < dark_x ? level : level * 2.0 / 7;
            double v = light * (1 + 0.2 * texture(x, y));
            if (in_rows && (x + width - walker_x) % width < walker_w)
                v -= contrast;
            v += noise * (light < QUIET && light > 0 ? QUIET / light : 1) * next_deviate();
            row[x] = v < 0 ? 0 : v > 255 ? 255 : (unsigned char)(v + 0.5);
        }
    }
}

/* Draws frame `frame` into buffer b in YUYV: the background only when its
 * level changed, then the rows of the frame number; a room every frame
 * whole. Returns the bytes. */
static unsigned draw_yuyv(unsigned index, unsigned frame, int level)
{
    struct buffer *b = &cam.buffers[index];
    size_t stride = (size_t)cam.width * 2;
    off_t base = (off_t)index * cam.size;
    unsigned char *row = cam.row;

    if (sensor_scene()) {
        draw_room(cam.picture, cam.width, cam.height, frame, level);
        for (unsigned y = 0; y < cam.height; y++) {
            /* In the studio range that YUYV cameras give and OpenCV takes, so
             * that the program sees the room's levels and noise as drawn. */
            for (unsigned x = 0; x < cam.width; x++) {
                row[2 * x] = 16 + (cam.picture[(size_t)y * cam.width + x] * 219 + 127) / 255;
                row[2 * x + 1] = 128;
            }
            if (pwrite(cam.memfd, row, stride, base + y * stride) < 0)
                perror("fake_camera: pwrite");
        }
        b->drawn_level = -1;
        return cam.width * cam.height * 2;
    }
    if (b->drawn_level != level) {
        for (unsigned x = 0; x < cam.width; x++) {
            row[2 * x] = level;
            row[2 * x + 1] = 128;
        }
        for (unsigned y = BLOCK; y < cam.height; y++)
            if (pwrite(cam.memfd, row, stride, base + y * stride) < 0)
                perror("fake_camera: pwrite");
        b->drawn_level = level;
    }
    for (unsigned x = 0; x < cam.width; x++) {
        row[2 * x] = number_pixel(x, frame, level);
        row[2 * x + 1] = 128;
    }
    for (unsigned y = 0; y < BLOCK && y < cam.height; y++)
        if (pwrite(cam.memfd, row, stride, base + y * stride) < 0)
            perror("fake_camera: pwrite");
    return cam.width * cam.height * 2;
}

/* How frame `frame` is broken (FAKE_CAMERA_BROKEN), or NULL when it is
 * whole. */
static const char *breakage(unsigned frame)
{
    const char *kind = getenv("FAKE_CAMERA_BROKEN");
    unsigned every = (unsigned)setting("FAKE_CAMERA_BROKEN_EVERY", 0);
    unsigned burst = (unsigned)setting("FAKE_CAMERA_BROKEN_BURST", 1);

    if (!kind || !*kind || every == 0 || frame < every || frame % every >= burst)
        return NULL;
    return kind;
}

static void read_size(const char *name, unsigned *width, unsigned *height)
{
    const char *value = getenv(name);

    if (value && *value && sscanf(value, "%ux%u", width, height) != 2) {
        fprintf(stderr, "fake_camera: %s=%s is not understood\n", name, value);
        exit(2);
    }
}

/* The size of the JPEG of frame `frame`: FAKE_CAMERA_ALTERNATE for a frame
 * of an odd number when it is set, else FAKE_CAMERA_JPEG_SIZE, or the size
 * granted. */
static void jpeg_size(unsigned frame, unsigned *width, unsigned *height)
{
    *width = cam.width;
    *height = cam.height;
    read_size("FAKE_CAMERA_JPEG_SIZE", width, height);
    if (frame % 2 == 1)
        read_size("FAKE_CAMERA_ALTERNATE", width, height);
}

/* The widest and the highest any frame's picture may be. */
static void largest_picture(unsigned *width, unsigned *height)
{
    unsigned w, h;
    *width = cam.width;
    *height = cam.height;
    for (unsigned odd = 0; odd < 2; odd++) {
        jpeg_size(odd, &w, &h);
        *width = w > *width ? w : *width;
        *height = h > *height ? h : *height;
    }
}

/* Encodes the grey picture as a JPEG into *out: in colour, 4:2:2, at
 * FAKE_CAMERA_QUALITY when it is set, as a webcam does; else grey at
 * JPEG_QUALITY. Progressive when asked. */
static void encode(const unsigned char *picture, unsigned width, unsigned height, int progressive,
                   unsigned char **out, unsigned long *size)
{
    struct jpeg_compress_struct c;
    struct jpeg_error_mgr errors;
    int quality = (int)setting("FAKE_CAMERA_QUALITY", 0);

    c.err = jpeg_std_error(&errors);
    jpeg_create_compress(&c);
    jpeg_mem_dest(&c, out, size);
    c.image_width = width;
    c.image_height = height;
    c.input_components = quality > 0 ? 3 : 1;
    c.in_color_space = quality > 0 ? JCS_YCbCr : JCS_GRAYSCALE;
    jpeg_set_defaults(&c);
    if (quality > 0) {
        c.comp_info[0].h_samp_factor = 2;
        c.comp_info[0].v_samp_factor = 1;
    }
    jpeg_set_quality(&c, quality > 0 ? quality : JPEG_QUALITY, TRUE);
    if (progressive)
        jpeg_simple_progression(&c);
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = (JSAMPROW)picture + (size_t)c.next_scanline * width;
        if (quality > 0) {
            for (unsigned x = 0; x < width; x++) {
                cam.row[3 * x] = row[x];
                cam.row[3 * x + 1] = cam.row[3 * x + 2] = 128;
            }
            row = cam.row;
        }
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
}

/* libjpeg's warnings, counted and never printed; its errors end a decode. */
struct quiet_errors {
    struct jpeg_error_mgr manager;
    jmp_buf failed;
};

static void decode_failed(j_common_ptr d)
{
    longjmp(((struct quiet_errors *)d->err)->failed, 1);
}

static void no_output(j_common_ptr d)
{
    (void)d;
}

/* Decodes the JPEG as libjpeg does for the program, grey; returns the mean
 * absolute difference of its picture from `picture` when libjpeg gave no
 * warning nor error, else -1. */
static double silent_difference(const unsigned char *jpeg, unsigned long size,
                                const unsigned char *picture, unsigned width, unsigned height)
{
    static unsigned char *decoded;
    static size_t decoded_size;
    struct jpeg_decompress_struct d;
    struct quiet_errors errors;
    double sum = 0;

    if (decoded_size < (size_t)width * height) {
        free(decoded);
        decoded_size = (size_t)width * height;
        decoded = malloc(decoded_size);
    }
    d.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = decode_failed;
    errors.manager.output_message = no_output;
    jpeg_create_decompress(&d);
    if (setjmp(errors.failed) != 0) {
        jpeg_destroy_decompress(&d);
        return -1;
    }
    jpeg_mem_src(&d, jpeg, size);
    jpeg_read_header(&d, TRUE);
    d.out_color_space = JCS_GRAYSCALE;
    jpeg_start_decompress(&d);
    if (d.output_width != width || d.output_height != height) {
        jpeg_destroy_decompress(&d);
        return -1;
    }
    while (d.output_scanline < d.output_height) {
        JSAMPROW row = decoded + (size_t)d.output_scanline * width;
        jpeg_read_scanlines(&d, &row, 1);
    }
    jpeg_finish_decompress(&d);
    long warnings = errors.manager.num_warnings;
    jpeg_destroy_decompress(&d);
    if (warnings > 0)
        return -1;
    for (size_t i = 0; i < (size_t)width * height; i++)
        sum += abs(decoded[i] - picture[i]);
    return sum / ((double)width * height);
}

/* Puts 64 bytes of noise over the middle of the picture data, drawn from
 * seed. */
static void garble(unsigned char *jpeg, unsigned long size, unsigned seed)
{
    for (unsigned i = 0; i < 64; i++)
        jpeg[size / 2 + i] = (unsigned char)rand_r(&seed);
}

/* Garbles a copy of the JPEG, drawing noise until libjpeg decodes it
 * without a word into a picture that differs from the true one by a mean
 * of at least 8 grey levels; leaves it in jpeg. Returns whether some noise
 * did. */
static int garble_silently(unsigned char *jpeg, unsigned long size, const unsigned char *picture,
                           unsigned width, unsigned height, unsigned frame)
{
    unsigned char *whole = malloc(size);

    memcpy(whole, jpeg, size);
    for (unsigned seed = frame * 1000; seed < frame * 1000 + 400; seed++) {
        memcpy(jpeg, whole, size);
        garble(jpeg, size, seed);
        if (silent_difference(jpeg, size, picture, width, height) >= 8) {
            free(whole);
            return 1;
        }
    }
    free(whole);
    return 0;
}

/* Makes the progressive JPEG's header declare FAKE_CAMERA_HUGE
 * ("20000x20000" unless set) in place of its size. */
static void declare_huge(unsigned char *jpeg, unsigned long size)
{
    unsigned width = 20000, height = 20000;

    read_size("FAKE_CAMERA_HUGE", &width, &height);
    for (unsigned long i = 2; i + 9 <= size; i++)
        if (jpeg[i] == 0xff && jpeg[i + 1] == 0xc2) {
            jpeg[i + 5] = (unsigned char)(height >> 8);
            jpeg[i + 6] = (unsigned char)height;
            jpeg[i + 7] = (unsigned char)(width >> 8);
            jpeg[i + 8] = (unsigned char)width;
            return;
        }
}

/* Draws the same picture in grey and encodes it as a JPEG into buffer b,
 * as a Motion-JPEG camera does, broken as `broken` says (NULL: whole).
 * Returns the bytes it takes. */
static unsigned draw_jpeg(unsigned index, unsigned frame, int level, const char *broken)
{
    static const unsigned char STRAY[] = {0x00, 0x11, 0x22, 0x33};
    unsigned char *picture = cam.picture, *out = NULL;
    unsigned long size = 0;
    unsigned width, height;
    off_t base = (off_t)index * cam.size;

    jpeg_size(frame, &width, &height);
    if (sensor_scene()) {
        draw_room(picture, width, height, frame, level);
        cam.picture_level = -1;
    } else if (cam.picture_level != level || getenv("FAKE_CAMERA_ALTERNATE")) {
        memset(picture, level, (size_t)width * height);
        cam.picture_level = level;
    }
    for (unsigned y = 0; y < BLOCK && y < height && !sensor_scene(); y++)
        for (unsigned x = 0; x < width; x++)
            picture[(size_t)y * width + x] = number_pixel(x, frame, level);
    if (broken && strcmp(broken, "grey") == 0) {
        memset(picture + (size_t)width * (height / 2), 128, (size_t)width * (height - height / 2));
        cam.picture_level = -1;
    }
    int huge = broken && strcmp(broken, "huge") == 0;
    encode(picture, width, height, huge, &out, &size);
    if (huge)
        declare_huge(out, size);
    if (broken && strcmp(broken, "extraneous") == 0 && size + sizeof STRAY <= cam.size) {
        /* After the start marker, before the next one. */
        if (pwrite(cam.memfd, out, 2, base) < 0 ||
            pwrite(cam.memfd, STRAY, sizeof STRAY, base + 2) < 0 ||
            pwrite(cam.memfd, out + 2, size - 2, base + 2 + sizeof STRAY) < 0)
            perror("fake_camera: pwrite");
        free(out);
        return (unsigned)(size + sizeof STRAY);
    }
    if (broken && strcmp(broken, "garbage") == 0 && size > 256)
        garble(out, size, frame);
    if (broken && strcmp(broken, "silent") == 0 &&
        !garble_silently(out, size, picture, width, height, frame) && cam.log)
        fprintf(cam.log, "no silent garbling of frame %u\n", frame);
    if (broken && strcmp(broken, "short") == 0)
        size /= 2;
    if (broken && strcmp(broken, "empty") == 0)
        size = 0;
    if (size > cam.size)
        size = cam.size;
    if (size > 0 && pwrite(cam.memfd, out, size, base) < 0)
        perror("fake_camera: pwrite");
    free(out);
    return (unsigned)size;
}

/* Draws frame `frame` into buffer b in the format granted, a Motion-JPEG
 * frame broken as `broken` says; returns the bytes it takes. */
static unsigned draw(unsigned index, unsigned frame, int level, const char *broken)
{
    return cam.fourcc == V4L2_PIX_FMT_MJPEG ? draw_jpeg(index, frame, level, broken)
                                            : draw_yuyv(index, frame, level);
}

static void add_producer_cpu(void)
{
    struct timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    pthread_mutex_lock(&lock);
    cam.producer_cpu_ns += t.tv_sec * 1000000000LL + t.tv_nsec;
    pthread_mutex_unlock(&lock);
}

/* The background level of the frame produced now, with the lock held. */
static int level_now(unsigned frame)
{
    int busy = getenv("FAKE_CAMERA_SCENE") && strcmp(getenv("FAKE_CAMERA_SCENE"), "busy") == 0;
    double change_for = setting("FAKE_CAMERA_CHANGE_FOR", 2), change_at = -1;
    double ramp = setting("FAKE_CAMERA_RAMP", 0), dusk = setting("FAKE_CAMERA_DUSK", 0);
    double since_open = monotonic() - cam.opened_at, since_stream = monotonic() - cam.streamed_at;
    int level = QUIET;

    for (int n = 0; (change_at = nth_moment("FAKE_CAMERA_CHANGE_AT", n)) >= 0; n++)
        if (since_open >= change_at && since_open < change_at + change_for)
            level = CHANGED;
    if (busy && since_open >= setting("FAKE_CAMERA_BUSY_FROM", 0))
        level = LEVELS[frame / 20 % 6];
    if (dusk > 0)
        level = (int)(QUIET * (since_open < dusk ? 1 - 2.0 / 3 * since_open / dusk : 1.0 / 3));
    if (ramp > 0 && since_stream < ramp)
        level = (int)(level * (0.3 + 0.7 * since_stream / ramp));
    return level;
}

static void *produce(void *unused)
{
    double stall_at = setting("FAKE_CAMERA_STALL_AT", -1);
    double next = monotonic();
    (void)unused;

    pthread_setname_np(pthread_self(), "fake-camera");
    for (;;) {
        next += 1.0 / FPS;
        double wait = next - monotonic();
        if (wait > 0) {
            struct timespec t = {(time_t)wait, (long)((wait - (time_t)wait) * 1e9)};
            nanosleep(&t, NULL);
        }
        pthread_mutex_lock(&lock);
        if (cam.stop || gone()) {
            pthread_mutex_unlock(&lock);
            add_producer_cpu();
            return NULL;
        }
        if (stall_at >= 0 && monotonic() - cam.opened_at >= stall_at) {
            pthread_mutex_unlock(&lock);
            continue;
        }
        unsigned frame = ++cam.frame;
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        if (cam.log)
            fprintf(cam.log, "frame %u %lld\n", frame, now.tv_sec * 1000000000LL + now.tv_nsec);
        int oldest = -1;
        for (unsigned i = 0; i < cam.count; i++)
            if (cam.buffers[i].queued && (oldest == -1 || cam.buffers[i].order < cam.buffers[oldest].order))
                oldest = i;
        if (oldest != -1) {
            struct buffer *b = &cam.buffers[oldest];
            uint64_t one = 1;
            const char *broken = breakage(frame);
            b->info.bytesused = draw(oldest, frame, level_now(frame), broken);
            b->broken = cam.fourcc == V4L2_PIX_FMT_MJPEG && broken &&
                        strcmp(broken, "extraneous") != 0;
            b->queued = 0;
            b->filled = 1;
            b->order = ++cam.orders;
            b->info.sequence = frame;
            b->info.timestamp.tv_sec = now.tv_sec;
            b->info.timestamp.tv_usec = now.tv_nsec / 1000;
            if (write(cam.fd, &one, sizeof one) < 0)
                perror("fake_camera: eventfd");
        }
        pthread_mutex_unlock(&lock);
    }
}

/* Called with the lock held. */
static void stop_streaming(void)
{
    uint64_t count;
    if (!cam.streaming)
        return;
    cam.stop = 1;
    pthread_mutex_unlock(&lock);
    pthread_join(cam.producer, NULL);
    pthread_mutex_lock(&lock);
    cam.stop = 0;
    cam.streaming = 0;
    for (unsigned i = 0; i < cam.count; i++)
        cam.buffers[i].queued = cam.buffers[i].filled = 0;
    while (!cam.unplugged && read(cam.fd, &count, sizeof count) > 0) {
    }
}

static void free_buffers(void)
{
    if (cam.memfd != -1)
        real_close(cam.memfd);
    cam.memfd = -1;
    cam.count = 0;
    free(cam.row);
    cam.row = NULL;
    free(cam.picture);
    cam.picture = NULL;
}

/* Reads FAKE_CAMERA_FORMATS once; a setting it cannot read ends the
 * program, as a test that names a camera it does not get would be wrong. */
static void read_formats(void)
{
    const char *value = getenv("FAKE_CAMERA_FORMATS");
    char name[5];
    unsigned width, height;
    int used;

    if (!value || !*value)
        value = "YUYV:1920x1080";
    for (const char *at = value;;) {
        if (cam.format_count == MAX_FORMATS ||
            sscanf(at, "%4[A-Z0-9]:%ux%u%n", name, &width, &height, &used) != 3 ||
            (strcmp(name, "YUYV") != 0 && strcmp(name, "MJPG") != 0 &&
             strcmp(name, "H264") != 0)) {
            fprintf(stderr, "fake_camera: FAKE_CAMERA_FORMATS=%s is not understood\n", value);
            exit(2);
        }
        struct format *f = &cam.formats[cam.format_count++];
        f->fourcc = v4l2_fourcc(name[0], name[1], name[2], name[3]);
        f->sizes = 0;
        while (f->sizes < SIZE_COUNT && SIZES[f->sizes].width <= width &&
               SIZES[f->sizes].height <= height)
            f->sizes++;
        at += used;
        if (*at == '\0')
            break;
        if (*at++ != ',')
            cam.format_count = MAX_FORMATS; /* says it is not understood */
    }
}

static const struct format *find_format(uint32_t fourcc)
{
    for (unsigned i = 0; i < cam.format_count; i++)
        if (cam.formats[i].fourcc == fourcc)
            return &cam.formats[i];
    return NULL;
}

/* The size of SIZES nearest to width x height that the format offers. */
static unsigned nearest_size(const struct format *format, unsigned width, unsigned height)
{
    unsigned best = 0;
    long best_distance = -1;
    for (unsigned i = 0; i < format->sizes; i++) {
        long distance = labs((long)SIZES[i].width - (long)width) +
                        labs((long)SIZES[i].height - (long)height);
        if (best_distance == -1 || distance < best_distance) {
            best = i;
            best_distance = distance;
        }
    }
    return best;
}

static void describe_format(struct v4l2_pix_format *pix, uint32_t fourcc, unsigned width,
                            unsigned height)
{
    memset(pix, 0, sizeof *pix);
    pix->width = width;
    pix->height = height;
    pix->pixelformat = fourcc;
    pix->field = V4L2_FIELD_NONE;
    pix->bytesperline = fourcc == V4L2_PIX_FMT_YUYV ? width * 2 : 0;
    /* A JPEG of the emulated picture is far smaller than this. */
    pix->sizeimage = width * height * 2;
    pix->colorspace = fourcc == V4L2_PIX_FMT_MJPEG ? V4L2_COLORSPACE_JPEG : V4L2_COLORSPACE_SRGB;
}

/* The format the camera grants for the one asked: that format when it has
 * it, else its first, in the nearest size it has in it. */
static void fit_format(struct v4l2_pix_format *pix)
{
    const struct format *format = find_format(pix->pixelformat);
    if (!format)
        format = &cam.formats[0];
    unsigned i = nearest_size(format, pix->width, pix->height);
    describe_format(pix, format->fourcc, SIZES[i].width, SIZES[i].height);
}

static int request_buffers(struct v4l2_requestbuffers *r)
{
    unsigned least = (unsigned)setting("FAKE_CAMERA_MIN_BUFFERS", 1);
    if (r->memory != V4L2_MEMORY_MMAP)
        return EINVAL;
    if (cam.streaming)
        return EBUSY;
    free_buffers();
    if (r->count == 0)
        return 0;
    r->count = r->count < least ? least : r->count;
    r->count = r->count > MAX_BUFFERS ? MAX_BUFFERS : r->count;
    long page = sysconf(_SC_PAGESIZE);
    cam.size = ((size_t)cam.width * cam.height * 2 + page - 1) / page * page;
    cam.memfd = memfd_create("fake-camera", MFD_CLOEXEC);
    if (cam.memfd == -1 || ftruncate(cam.memfd, (off_t)cam.size * r->count) == -1)
        return ENOMEM;
    unsigned width, height;
    largest_picture(&width, &height);
    cam.picture = malloc((size_t)width * height);
    /* A row of YUYV, or of YCbCr for the encoder. */
    cam.row = malloc((size_t)width * 3);
    cam.picture_level = -1;
    cam.count = r->count;
    for (unsigned i = 0; i < cam.count; i++) {
        struct buffer *b = &cam.buffers[i];
        memset(b, 0, sizeof *b);
        b->drawn_level = -1;
        b->info.index = i;
        b->info.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b->info.memory = V4L2_MEMORY_MMAP;
        b->info.length = cam.width * cam.height * 2;
        b->info.m.offset = i * cam.size;
        b->info.field = V4L2_FIELD_NONE;
    }
    r->capabilities = V4L2_BUF_CAP_SUPPORTS_MMAP;
    return 0;
}

/* The buffer flags as the program sees them. */
static void describe(struct v4l2_buffer *out, const struct buffer *b)
{
    *out = b->info;
    out->flags = V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC | (b->queued ? V4L2_BUF_FLAG_QUEUED : 0) |
                 (b->filled ? V4L2_BUF_FLAG_DONE : 0) | V4L2_BUF_FLAG_MAPPED;
}

static const char *shared_file(void)
{
    const char *path = getenv("FAKE_CAMERA_SHARED");
    return path && *path ? path : NULL;
}

/* Whether this process owns the device, or now takes it: with no shared
 * file, always. */
static int own_device(void)
{
    return cam.shared_fd == -1 || flock(cam.shared_fd, LOCK_EX | LOCK_NB) == 0;
}

/* Answers one ioctl on the device, with the lock held; returns 0 or an
 * errno value. */
static int answer(unsigned long request, void *arg)
{
    if (gone())
        return ENODEV;
    if ((request == VIDIOC_S_FMT || request == VIDIOC_REQBUFS || request == VIDIOC_STREAMON) &&
        !own_device())
        return EBUSY;
    switch (request) {
    case VIDIOC_QUERYCAP: {
        struct v4l2_capability *c = arg;
        memset(c, 0, sizeof *c);
        strcpy((char *)c->driver, "fake_camera");
        strcpy((char *)c->card, "Emulated camera");
        strcpy((char *)c->bus_info, "platform:fake_camera");
        c->version = 0x050a00;
        c->device_caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
        c->capabilities = c->device_caps | V4L2_CAP_DEVICE_CAPS;
        return 0;
    }
    case VIDIOC_ENUMINPUT: {
        struct v4l2_input *in = arg;
        if (in->index != 0)
            return EINVAL;
        memset(in, 0, sizeof *in);
        strcpy((char *)in->name, "Camera");
        in->type = V4L2_INPUT_TYPE_CAMERA;
        return 0;
    }
    case VIDIOC_G_INPUT:
        *(int *)arg = 0;
        return 0;
    case VIDIOC_S_INPUT:
        return *(int *)arg == 0 ? 0 : EINVAL;
    case VIDIOC_ENUM_FMT: {
        struct v4l2_fmtdesc *d = arg;
        if (d->index >= cam.format_count || d->type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
            return EINVAL;
        d->pixelformat = cam.formats[d->index].fourcc;
        d->flags = d->pixelformat != V4L2_PIX_FMT_YUYV ? V4L2_FMT_FLAG_COMPRESSED : 0;
        memset(d->description, 0, sizeof d->description);
        strcpy((char *)d->description, d->pixelformat == V4L2_PIX_FMT_MJPEG ? "Motion-JPEG"
                                       : d->pixelformat == V4L2_PIX_FMT_H264 ? "H.264"
                                                                             : "YUYV 4:2:2");
        return 0;
    }
    case VIDIOC_ENUM_FRAMESIZES: {
        struct v4l2_frmsizeenum *e = arg;
        const struct format *format = find_format(e->pixel_format);
        if (!format || e->index >= format->sizes)
            return EINVAL;
        e->type = V4L2_FRMSIZE_TYPE_DISCRETE;
        e->discrete.width = SIZES[e->index].width;
        e->discrete.height = SIZES[e->index].height;
        return 0;
    }
    case VIDIOC_G_FMT:
    case VIDIOC_S_FMT:
    case VIDIOC_TRY_FMT: {
        struct v4l2_format *f = arg;
        if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
            return EINVAL;
        if (request == VIDIOC_G_FMT) {
            describe_format(&f->fmt.pix, cam.fourcc, cam.width, cam.height);
            return 0;
        }
        if (request == VIDIOC_S_FMT && cam.count > 0)
            return EBUSY;
        fit_format(&f->fmt.pix);
        if (request == VIDIOC_S_FMT) {
            cam.fourcc = f->fmt.pix.pixelformat;
            cam.width = f->fmt.pix.width;
            cam.height = f->fmt.pix.height;
        }
        return 0;
    }
    case VIDIOC_G_PARM:
    case VIDIOC_S_PARM: {
        struct v4l2_streamparm *p = arg;
        if (p->type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
            return EINVAL;
        memset(&p->parm.capture, 0, sizeof p->parm.capture);
        p->parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
        p->parm.capture.timeperframe.numerator = 1;
        p->parm.capture.timeperframe.denominator = FPS;
        return 0;
    }
    case VIDIOC_REQBUFS:
        return request_buffers(arg);
    case VIDIOC_QUERYBUF:
    case VIDIOC_QBUF: {
        struct v4l2_buffer *b = arg;
        if (b->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || b->memory != V4L2_MEMORY_MMAP ||
            b->index >= cam.count)
            return EINVAL;
        struct buffer *own = &cam.buffers[b->index];
        if (request == VIDIOC_QBUF) {
            if (own->queued || own->filled)
                return EINVAL;
            own->queued = 1;
            own->order = ++cam.orders;
        }
        describe(b, own);
        return 0;
    }
    case VIDIOC_DQBUF: {
        struct v4l2_buffer *b = arg;
        int oldest = -1;
        uint64_t one;
        if (!cam.streaming)
            return EINVAL;
        for (unsigned i = 0; i < cam.count; i++)
            if (cam.buffers[i].filled && (oldest == -1 || cam.buffers[i].order < cam.buffers[oldest].order))
                oldest = i;
        if (oldest == -1)
            return EAGAIN;
        if (read(cam.fd, &one, sizeof one) < 0)
            perror("fake_camera: eventfd");
        cam.buffers[oldest].filled = 0;
        describe(b, &cam.buffers[oldest]);
        if (cam.log)
            fprintf(cam.log, "dq %u %d %u\n", b->sequence, cam.buffers[oldest].broken, b->bytesused);
        return 0;
    }
    case VIDIOC_STREAMON:
        if (cam.streaming)
            return 0;
        if (cam.count == 0)
            return EINVAL;
        cam.streaming = 1;
        cam.streamed_at = monotonic();
        if (cam.log)
            fprintf(cam.log, "streamon\n");
        if (pthread_create(&cam.producer, NULL, produce, NULL) != 0) {
            cam.streaming = 0;
            return ENOMEM;
        }
        return 0;
    case VIDIOC_STREAMOFF:
        stop_streaming();
        return 0;
    default:
        if (cam.log)
            fprintf(cam.log, "unknown ioctl %#lx\n", request);
        return ENOTTY;
    }
}

/* Opens the emulated device: an eventfd stands for it. */
static int open_camera(void)
{
    pthread_mutex_lock(&lock);
    double replug_at = nth_moment("FAKE_CAMERA_REPLUG_AT", cam.replugs);
    if (cam.unplugged && cam.fd == -1 && replug_at >= 0 && monotonic() - cam.opened_at >= replug_at) {
        cam.unplugged = 0;
        cam.replugs++;
    }
    if (cam.log)
        fprintf(cam.log, "try %.3f %s\n", monotonic(),
                cam.fd != -1 || cam.unplugged ? "refused" : "ok");
    const char *present = getenv("FAKE_CAMERA_PRESENT");
    if (present && *present && access(present, F_OK) != 0) {
        pthread_mutex_unlock(&lock);
        errno = ENOENT;
        return -1;
    }
    if (cam.fd != -1 || cam.unplugged) {
        pthread_mutex_unlock(&lock);
        errno = cam.unplugged ? ENOENT : EBUSY;
        return -1;
    }
    if (cam.opened_at == 0) {
        const char *log = getenv("FAKE_CAMERA_LOG");
        struct v4l2_pix_format start = {.pixelformat = 0, .width = 640, .height = 480};
        read_formats();
        fit_format(&start);
        cam.fourcc = start.pixelformat;
        cam.width = start.width;
        cam.height = start.height;
        cam.opened_at = monotonic();
        if (log && *log) {
            cam.log = fopen(log, "a");
            if (cam.log) {
                struct timespec now;
                clock_gettime(CLOCK_REALTIME, &now);
                setvbuf(cam.log, NULL, _IOLBF, 0);
                fprintf(cam.log, "open %lld %.3f\n", now.tv_sec * 1000000000LL + now.tv_nsec,
                        cam.opened_at);
            }
        }
    }
    cam.fd = eventfd(0, EFD_SEMAPHORE | EFD_NONBLOCK | EFD_CLOEXEC);
    if (shared_file()) {
        cam.shared_fd = real_openat(AT_FDCWD, shared_file(), O_RDONLY | O_CLOEXEC);
        if (cam.shared_fd == -1)
            perror(shared_file());
    }
    int fd = cam.fd;
    pthread_mutex_unlock(&lock);
    return fd;
}

static int open_path(int dirfd, const char *path, int flags, mode_t mode)
{
    find_real();
    if (path && strcmp(path, device()) == 0)
        return open_camera();
    return real_openat(dirfd, path, flags, mode);
}

#define MODE_ARG(flags, mode)                                  \
    mode_t mode = 0;                                           \
    if ((flags) & (O_CREAT | __O_TMPFILE)) {                   \
        va_list args;                                          \
        va_start(args, flags);                                 \
        mode = va_arg(args, mode_t);                           \
        va_end(args);                                          \
    }

int open(const char *path, int flags, ...)
{
    MODE_ARG(flags, mode);
    return open_path(AT_FDCWD, path, flags, mode);
}

int open64(const char *path, int flags, ...)
{
    MODE_ARG(flags, mode);
    return open_path(AT_FDCWD, path, flags, mode);
}

int openat(int dirfd, const char *path, int flags, ...)
{
    MODE_ARG(flags, mode);
    return open_path(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char *path, int flags, ...)
{
    MODE_ARG(flags, mode);
    return open_path(dirfd, path, flags, mode);
}

int __open_2(const char *path, int flags)
{
    return open_path(AT_FDCWD, path, flags, 0);
}

int __open64_2(const char *path, int flags)
{
    return open_path(AT_FDCWD, path, flags, 0);
}

int ioctl(int fd, unsigned long request, ...)
{
    va_list args;
    va_start(args, request);
    void *arg = va_arg(args, void *);
    va_end(args);
    find_real();
    pthread_mutex_lock(&lock);
    if (fd == -1 || fd != cam.fd) {
        pthread_mutex_unlock(&lock);
        return real_ioctl(fd, request, arg);
    }
    int error = answer(request, arg);
    pthread_mutex_unlock(&lock);
    if (error) {
        errno = error;
        return -1;
    }
    return 0;
}

void *mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset)
{
    find_real();
    pthread_mutex_lock(&lock);
    if (fd == -1 || fd != cam.fd) {
        pthread_mutex_unlock(&lock);
        return real_mmap(addr, length, prot, flags, fd, offset);
    }
    int error = gone() ? ENODEV : cam.count == 0 || offset % cam.size != 0 ||
                                          (size_t)offset / cam.size >= cam.count ? EINVAL : 0;
    int memfd = cam.memfd;
    pthread_mutex_unlock(&lock);
    if (error) {
        errno = error;
        return MAP_FAILED;
    }
    return real_mmap(addr, length, prot, flags, memfd, offset);
}

void *mmap64(void *addr, size_t length, int prot, int flags, int fd, off_t offset)
{
    return mmap(addr, length, prot, flags, fd, offset);
}

int stat(const char *path, struct stat *st)
{
    find_real();
    if (shared_file() && strcmp(path, device()) == 0)
        path = shared_file();
    return real_stat(path, st);
}

int close(int fd)
{
    find_real();
    pthread_mutex_lock(&lock);
    if (fd == -1 || fd != cam.fd) {
        pthread_mutex_unlock(&lock);
        return real_close(fd);
    }
    stop_streaming();
    free_buffers();
    if (cam.log)
        fprintf(cam.log, "producer-cpu-ns %lld\n", cam.producer_cpu_ns);
    cam.fd = -1;
    if (cam.shared_fd != -1)
        real_close(cam.shared_fd);
    cam.shared_fd = -1;
    pthread_mutex_unlock(&lock);
    return real_close(fd);
}
