#pragma once
/* EDID reading and parsing, and the standard mode tables. */
#include <linux/types.h>

struct drm_connector;
struct drm_display_mode;
struct i2c_adapter;

#define EDID_LENGTH 128
#define DDC_ADDR 0x50
#define DDC_SEGMENT_ADDR 0x30

/* One raw EDID block; byte 126 counts the extensions. */
struct edid {
	u8 bytes[EDID_LENGTH];
};

/* An EDID of base block plus extensions, as read. */
struct drm_edid {
	size_t size;
	const struct edid *edid;
};

const struct drm_edid *drm_edid_read_ddc(struct drm_connector *connector, struct i2c_adapter *adapter);
const struct drm_edid *drm_edid_alloc(const void *edid, size_t size);
void drm_edid_free(const struct drm_edid *drm_edid);
const struct edid *drm_edid_raw(const struct drm_edid *drm_edid);
bool drm_edid_valid(const struct drm_edid *drm_edid);
int drm_edid_connector_update(struct drm_connector *connector, const struct drm_edid *drm_edid);
int drm_edid_connector_add_modes(struct drm_connector *connector);

int drm_add_modes_noedid(struct drm_connector *connector, unsigned int hdisplay, unsigned int vdisplay);
void drm_set_preferred_mode(struct drm_connector *connector, int hpref, int vpref);
/* The CEA-861 video identification code of the mode, 0 when it is none. */
u8 drm_match_cea_mode(const struct drm_display_mode *to_match);
