// cctv-test-mail: sends one mail as the alarm built with the same settings
// does (the same server, greeting, sender, recipient, session and
// deadline), its subject saying it is a test, with a picture of the camera
// when it gives one, else one drawn here; prints the server's replies and
// one closing line that says whether the server took it and, if not, what
// to look at. Exits with 0 only when the server took it.
// Usage: cctv-test-mail
#include <cstdio>
#include <cstring>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "camera.h"
#include "config.h"
#include "names.h"
#include "output.h"
#include "sendmail.h"
#include "tool.h"

// Why a camera gives no picture, as "camera 0 cannot be opened (...)".
constexpr size_t REASON_SIZE = FULL_FILENAME_SIZE + 128;
constexpr size_t WHY_SIZE = REASON_SIZE + sizeof camera_source + 64;

// A frame of the camera into frame (of the first 10 it gives, the first
// whole one), or why there is none into why (WHY_SIZE chars).
static bool camera_frame(cv::Mat &frame, char *why)
{
    cv::VideoCapture capture;
    camera cam = {};
    frame_taken taken = FRAME_BROKEN;

    cam.live = camera_is_live();
    if (!open_camera(capture, &cam)) {
        char reason[REASON_SIZE] = "";
        why_not_opened(reason, sizeof reason);
        snprintf(why, WHY_SIZE, "camera %s cannot be opened (%s)", camera_source, reason);
        return false;
    }
    for (int tries = 0; tries < 10 && taken == FRAME_BROKEN; tries++)
        taken = take_frame(capture, &cam, frame);
    if (taken == FRAME_WHOLE)
        return true;
    // Closed first: open here, the device would be in use by this program.
    capture.release();
    char reason[REASON_SIZE] = "";
    if (cam.live)
        why_no_frames(&cam, reason, sizeof reason);
    snprintf(why, WHY_SIZE, "camera %s gives no frame%s%s%s", camera_source,
             cam.live ? " (" : "", reason, cam.live ? ")" : "");
    return false;
}

// A picture drawn here, 640x480: bands of grey and colour, so that it
// shows whole in a mail reader.
static cv::Mat drawn_picture()
{
    cv::Mat picture(480, 640, CV_8UC3);

    for (int y = 0; y < picture.rows; y++)
        for (int x = 0; x < picture.cols; x++)
            picture.at<cv::Vec3b>(y, x) = cv::Vec3b(x * 255 / 639, y * 255 / 479,
                                                    (x / 80 + y / 80) % 2 ? 200 : 60);
    return picture;
}

// What the owner should look at after a refusal: what the reply's code
// and enhanced status say, before the step it came at.
static void say_why_refused(const mail_end &ended)
{
    // 530: encryption (STARTTLS) or a login first, neither of which the
    // alarm speaks; 552 or x.2.2: the mailbox is full.
    if (ended.code == 530)
        complain("cctv-test-mail: NOT SENT: the mail server wants encryption or a login first "
                 "(its reply is above), which the alarm does not speak: let the mail server on "
                 "this computer take the alarm's mail as it comes, from this computer, and relay "
                 "it with encryption (docs/mail-servers.md)\n");
    else if (ended.code == 552 || strcmp(ended.status + 1, ".2.2") == 0)
        complain("cctv-test-mail: NOT SENT: the mailbox of %s is full (the reply is above): make "
                 "room in it\n", recipient_address);
    else if (ended.code / 100 == 4)
        complain("cctv-test-mail: NOT SENT: the mail server cannot take the mail now, at %s (its "
                 "reply is above): try again later, and if it goes on, see what the reply and the "
                 "server's log say\n", step_name(ended.step));
    else if (ended.step == STEP_RCPT)
        complain("cctv-test-mail: NOT SENT: the mail server refused the recipient %s (its reply "
                 "is above): make the server take mail for it, or build with another "
                 "CCTV_RECIPIENT\n", recipient_address);
    else if (ended.step == STEP_MAIL)
        complain("cctv-test-mail: NOT SENT: the mail server refused the sender %s (its reply is "
                 "above): make the server take it, or build with another CCTV_SENDER\n",
                 sender_address);
    else
        complain("cctv-test-mail: NOT SENT: the mail server refused the mail at %s (its reply is "
                 "above): look at the server's log\n", step_name(ended.step));
}

// What the owner should look at after a mail that did not go out, beside
// what its end means: no server, nothing that answers, a refusal (what its
// reply says), a stall, something that is no mail server.
static void say_what_to_look_at(const mail_end &ended)
{
    char means[256];

    say_mail_end(ended, means, sizeof means);
    if (ended.cause == SMTP_FAILED && ended.step == STEP_CONNECT)
        complain("cctv-test-mail: NOT SENT: no mail server takes connections on port %d of this "
                 "computer (%s): install and start one (docs/mail-servers.md)\n",
                 smtp_port, strerror(ended.error));
    else if (ended.cause == SMTP_TIMED_OUT && ended.step == STEP_CONNECT)
        complain("cctv-test-mail: NOT SENT: nothing answered the connect to port %d within %d s: "
                 "look at the firewall and at the mail server\n", smtp_port, smtp_timeout);
    else if (ended.cause == SMTP_REFUSED)
        say_why_refused(ended);
    else if (ended.cause == SMTP_TIMED_OUT || ended.cause == SMTP_STALLED)
        complain("cctv-test-mail: NOT SENT: %s: the server stalled; look at its log and load\n",
                 means);
    else if (ended.cause == SMTP_INVALID)
        complain("cctv-test-mail: NOT SENT: %s: what answers on port %d does not speak SMTP as a "
                 "mail server does; is it one?\n", means, smtp_port);
    else if (ended.cause == SMTP_CLOSED)
        complain("cctv-test-mail: NOT SENT: %s: look at the server's log\n", means);
    else
        complain("cctv-test-mail: NOT SENT: %s\n", means);
}

static int test_mail()
{
    char stamp[FILENAME_BUF_SIZE], subject[FILENAME_BUF_SIZE + 16], why[WHY_SIZE] = "";
    char picture_line[WHY_SIZE + 64];
    char text[sizeof picture_line + sizeof camera_source + sizeof recipient_address + 128];
    struct tm local;
    cv::Mat frame;
    std::vector<uchar> jpeg;
    mail_end ended = {};

    bool from_camera = camera_frame(frame, why);
    if (!from_camera)
        frame = drawn_picture();
    if (!cv::imencode(SNAPSHOT_SUFFIX, frame, jpeg)) {
        frame = drawn_picture();
        from_camera = false;
        snprintf(why, sizeof why, "the frame of camera %s cannot be encoded", camera_source);
        cv::imencode(SNAPSHOT_SUFFIX, frame, jpeg);
    }
    long usec = read_clock(&local);
    print_time_stamp(stamp, &local, usec);
    snprintf(subject, sizeof subject, "%s test mail", stamp);
    if (from_camera)
        snprintf(picture_line, sizeof picture_line, "Attached: a frame camera %s gave now.\r\n",
                 camera_source);
    else
        snprintf(picture_line, sizeof picture_line,
                 "Attached: a picture drawn by the test, as %s.\r\n", why);
    snprintf(text, sizeof text,
             "A test mail of the alarm on camera %s: its mails reach %s this way.\r\n%s",
             camera_source, recipient_address, picture_line);
    if (from_camera)
        say("picture: a frame of camera %s\n", camera_source);
    else
        say("picture: one drawn here, as %s\n", why);
    int result = send_notice(subject, "test mail", text, stamp,
                             reinterpret_cast<const char *>(jpeg.data()), jpeg.size(), &ended);
    if (result == 0)
        say("cctv-test-mail: SENT: the mail server took the test mail for %s: look for \"%s%s\" "
            "in that mailbox (and in its spam folder)\n",
            recipient_address, SUBJECT_PREFIX, subject);
    else
        say_what_to_look_at(ended);
    return result == 0 ? 0 : 1;
}

int main(int argc, char **)
{
    if (argc != 1) {
        fprintf(stderr, "usage: cctv-test-mail (it takes no arguments: the settings are those of "
                        "its build)\n");
        return 2;
    }
    if (!start_tool())
        return 1;
    int status = test_mail();
    finish_output();
    return status;
}
