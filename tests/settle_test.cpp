// When a live camera's picture counts as settled: a pair with motion is
// not judged while the picture settles (SETTLE_MAX seconds after the open),
// nor, however late it comes, the first pair after an open, whose first
// frame had none before it to be told torn by.
#include <gtest/gtest.h>

#include "camera.h"
#include "timing.h"

TEST(Settling, FirstPairAfterAnOpenAndTheFirstSeconds)
{
    const struct {
        const char *name;
        double opened_ago;
        bool first_pair, motion, settling;
    } cases[] = {
        {"motion while it settles", 1, false, true, true},
        {"no motion while it settles", 1, false, false, false},
        {"motion after SETTLE_MAX", SETTLE_MAX + 5, false, true, false},
        {"the first pair, late, with motion", SETTLE_MAX + 5, true, true, true},
        {"the first pair, late, without motion", SETTLE_MAX + 5, true, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        camera cam = {};
        cam.live = true;
        cam.streaming_since = monotonic_now() - c.opened_ago;
        cam.first_pair = c.first_pair;
        EXPECT_EQ(still_settling(&cam, c.motion), c.settling);
        // Once a pair was judged, the next is the first no more.
        EXPECT_FALSE(cam.first_pair);
        EXPECT_EQ(still_settling(&cam, c.motion), c.motion && c.opened_ago < SETTLE_MAX);
    }
}
