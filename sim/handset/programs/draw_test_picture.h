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

// The colour the test picture has at (x, y), as 0xRRGGBB.
uint32_t test_picture_pixel(uint32_t x, uint32_t y);

} // namespace vesk::handset
