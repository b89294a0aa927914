/*
 * Declares the connector object, its atomic state and callbacks, and a cursor for walking a
 * device's connectors. A connector's index gives it one bit in the masks that CRTC states and
 * possible_encoders use. Probing fills probed_modes and status, and state links it to the CRTC and
 * encoder an atomic commit chose.
 */
#pragma once
#include <drm/drm_mode_object.h>
#include <drm/drm_modes.h>
#include <linux/list.h>
#include <linux/types.h>

struct drm_connector;
struct drm_crtc;
struct drm_encoder;
struct drm_atomic_state;
struct drm_connector_helper_funcs;
struct drm_modeset_acquire_ctx;
struct i2c_adapter;

namespace vesk::drm {
struct ConnectorState;
}

/* The values start at 1, so a zeroed connector has no valid status until it is probed. */
enum drm_connector_status {
	connector_status_connected = 1,
	connector_status_disconnected = 2,
	connector_status_unknown = 3,
};

enum drm_connector_force {
	DRM_FORCE_UNSPECIFIED,
	DRM_FORCE_OFF,
	DRM_FORCE_ON,
	DRM_FORCE_ON_DIGITAL,
};

/* Bits ORed into drm_connector.polled. They choose hot-plug interrupts, or polling for connection
   or disconnection. */
#define DRM_CONNECTOR_POLL_HPD (1 << 0)
#define DRM_CONNECTOR_POLL_CONNECT (1 << 1)
#define DRM_CONNECTOR_POLL_DISCONNECT (1 << 2)

struct drm_display_info {
	unsigned int width_mm;
	unsigned int height_mm;
	unsigned int bpc;
	bool is_hdmi;
	u8 max_tmds_clock;
};

/* Ties the connector to the CRTC and encoder chosen in one atomic state; crtc is null when the
   connector is unused. */
struct drm_connector_state {
	struct drm_connector *connector;
	struct drm_crtc *crtc;
	struct drm_encoder *best_encoder;
	struct drm_atomic_state *state;
};

struct drm_connector_funcs {
	int (*dpms)(struct drm_connector *connector, int mode);
	void (*reset)(struct drm_connector *connector);
	enum drm_connector_status (*detect)(struct drm_connector *connector, bool force);
	void (*force)(struct drm_connector *connector);
	int (*fill_modes)(struct drm_connector *connector, uint32_t max_width, uint32_t max_height);
	void (*destroy)(struct drm_connector *connector);
	struct drm_connector_state *(*atomic_duplicate_state)(struct drm_connector *connector);
	void (*atomic_destroy_state)(struct drm_connector *connector, struct drm_connector_state *state);
};

struct drm_connector {
	struct drm_device *dev;
	struct drm_mode_object base;
	char *name;
	unsigned index;
	int connector_type;
	int connector_type_id;
	bool interlace_allowed;
	bool doublescan_allowed;
	bool stereo_allowed;
	/* One bit per encoder index that this connector can be driven by; drm_connector_attach_encoder
	   adds to it. */
	u32 possible_encoders;
	enum drm_connector_status status;
	struct drm_display_info display_info;
	/* Modes get_modes added, until the probe validates them. */
	struct list_head probed_modes;
	const struct drm_connector_funcs *funcs;
	const struct drm_connector_helper_funcs *helper_private;
	uint8_t polled;
	int dpms;
	enum drm_connector_force force;
	struct drm_encoder *encoder; /* the encoder it drives now */
	struct drm_connector_state *state;
	vesk::drm::ConnectorState *vesk;
};

/* Steps back from the embedded base mode object to the connector that holds it. */
#define obj_to_connector(x) container_of(x, struct drm_connector, base)

int drm_connector_init(struct drm_device *dev, struct drm_connector *connector,
		       const struct drm_connector_funcs *funcs, int connector_type);
int drmm_connector_init(struct drm_device *dev, struct drm_connector *connector,
			const struct drm_connector_funcs *funcs, int connector_type,
			struct i2c_adapter *ddc);
void drm_connector_cleanup(struct drm_connector *connector);
int drm_connector_register(struct drm_connector *connector);
void drm_connector_unregister(struct drm_connector *connector);
int drm_connector_attach_encoder(struct drm_connector *connector, struct drm_encoder *encoder);
static inline unsigned int drm_connector_index(const struct drm_connector *connector)
{
	return connector->index;
}
/* The index must stay below 32 for the shift to be defined; index 3 gives 0x8. */
static inline u32 drm_connector_mask(const struct drm_connector *connector)
{
	return 1u << connector->index;
}
const char *drm_get_connector_type_name(unsigned int connector_type);

/* index is the cursor that drm_connector_list_iter_next advances over dev's connectors. */
struct drm_connector_list_iter {
	struct drm_device *dev;
	unsigned int index;
};
void drm_connector_list_iter_begin(struct drm_device *dev, struct drm_connector_list_iter *iter);
struct drm_connector *drm_connector_list_iter_next(struct drm_connector_list_iter *iter);
void drm_connector_list_iter_end(struct drm_connector_list_iter *iter);
/* Loops until next returns null. It does not begin or end the walk, so
   drm_connector_list_iter_begin must come before it and drm_connector_list_iter_end after it. */
#define drm_for_each_connector_iter(connector, iter) \
	while (((connector) = drm_connector_list_iter_next(iter)))
const char *drm_get_connector_status_name(enum drm_connector_status status);
int drm_connector_set_panel_orientation(struct drm_connector *connector, int orientation);
