#pragma once
#include <linux/types.h>
#include <linux/videodev2.h>
#include_next <linux/v4l2-subdev.h>
