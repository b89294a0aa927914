#pragma once
#include <linux/types.h>
#include <media/v4l2-dev.h>

struct media_pad;
struct v4l2_ctrl_handler;

/*
 * A subdevice pad's link frequency in Hz: its LINK_FREQ control, else
 * PIXEL_RATE * mul / div (both non-zero), else -ENOENT.
 */
s64 v4l2_get_link_freq(const struct media_pad *pad, unsigned int mul, unsigned int div);
s64 __v4l2_get_link_freq_ctrl(struct v4l2_ctrl_handler *handler, unsigned int mul, unsigned int div);
