// A base directory of 242 characters and a sender of over 1000: the names
// and the mail's command buffer grow so that nothing is cut.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cctv.h"
#include "sendmail.h"

TEST(LongSettings, DayDirectoryIsWhole)
{
    struct tm t;
    memset(&t, 0, sizeof t);
    t.tm_year = 2026 - 1900;
    t.tm_mon = 11;
    t.tm_mday = 31;
    char dir[DIR_NAME_SIZE];
    print_day_directory(dir, &t);
    EXPECT_EQ(std::string(dir), std::string(base_dir) + "2026.12.31");
    EXPECT_EQ(base_dir[sizeof base_dir - 2], '/') << "the base directory gets its closing slash";
}

TEST(LongSettings, BuffersHoldTheLongestValues)
{
    EXPECT_GE(FULL_FILENAME_SIZE, DIR_NAME_SIZE + STAMP_MAX + sizeof ".jpg");
    EXPECT_GE(MESSAGE_SIZE, strlen("MAIL From: <>\n") + strlen(sender_address) + 1);
}
