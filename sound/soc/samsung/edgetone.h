/* edgetone: the DisplayPort audio test card and its overlay. */
#pragma once

extern const unsigned char dp_audio_dtbo[];
extern const unsigned int dp_audio_dtbo_size;
