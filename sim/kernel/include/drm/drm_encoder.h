/*
 * Declares a display encoder: its reset and destroy hooks, the CRTC and bridge chain it feeds,
 * masks of the CRTCs and clone encoders it may pair with, and its init and cleanup calls. Its
 * index also serves as a bit position in those masks.
 */
#pragma once
#include <drm/drm_mode_object.h>
#include <linux/types.h>

struct drm_crtc;
struct drm_bridge;
struct drm_encoder;
struct drm_encoder_helper_funcs;

struct drm_encoder_funcs {
	void (*reset)(struct drm_encoder *encoder);
	void (*destroy)(struct drm_encoder *encoder);
};

struct drm_encoder {
	struct drm_device *dev;
	struct drm_mode_object base;
	char *name;
	int encoder_type;
	unsigned index;
	uint32_t possible_crtcs;
	uint32_t possible_clones;
	struct drm_crtc *crtc;
	/* The first bridge of the chain behind this encoder. */
	struct drm_bridge *bridge_chain;
	const struct drm_encoder_funcs *funcs;
	const struct drm_encoder_helper_funcs *helper_private;
};

int drm_encoder_init(struct drm_device *dev, struct drm_encoder *encoder,
		     const struct drm_encoder_funcs *funcs, int encoder_type, const char *name, ...);
void drm_encoder_cleanup(struct drm_encoder *encoder);
static inline unsigned int drm_encoder_index(const struct drm_encoder *encoder) { return encoder->index; }
/* Index 3 gives 1u << 3 = 0x8; only indexes 0 to 31 fit the 32-bit result. */
static inline u32 drm_encoder_mask(const struct drm_encoder *encoder) { return 1u << encoder->index; }
