// A user-space program on the virtual handset that draws a test picture
// through /dev/dri/card0 the way a simple KMS client does.
#pragma once

#include "fs/user.h"

#include <string>

namespace vesk::handset {

struct TestPicture {
	int fd = -1;
	uint32_t fb_id = 0;
};

// Dumb buffer, mapping, drawing, ADDFB2, an atomic commit on the panel's
// plane, then DIRTYFB. The card stays open in 'user' so the picture stays;
// empty on success, else what failed.
std::string draw_test_picture(User &user, TestPicture *out);

// The monitor on DP-1, when one is connected: its preferred mode set on
// CRTC 1 with a picture of that size (second_screen_pixel). On the card the
// panel's picture already holds open. Empty on success or without a monitor
// (*shown false), else what failed.
std::string draw_second_screen(User &user, const TestPicture &card, bool *shown, std::string *mode_name);
uint32_t second_screen_pixel(uint32_t x, uint32_t y, uint32_t w, uint32_t h);
// DP-1 switched off, as a desktop does when its monitor goes away; empty on
// success or without a DisplayPort output, else what failed.
std::string stop_second_screen(User &user, const TestPicture &card);

// The colour the test picture has at (x, y), as 0xRRGGBB.
uint32_t test_picture_pixel(uint32_t x, uint32_t y);

} // namespace vesk::handset
