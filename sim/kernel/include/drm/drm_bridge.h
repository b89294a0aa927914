/*
 * Describes a chain of bridges hung behind an encoder, each with optional callbacks in
 * drm_bridge_funcs, and declares how they are allocated, registered, reference-counted, attached
 * and looked up. Attaching links a bridge after a previous one through chain_next, and the first
 * and last lookups walk that chain from the encoder. Hot-plug events flow from
 * drm_bridge_hpd_notify to the callback and data that drm_bridge_hpd_enable stored in hpd_cb and
 * hpd_data.
 */
#pragma once
#include <drm/drm_connector.h>
#include <drm/drm_encoder.h>
#include <drm/drm_modes.h>
#include <linux/types.h>

struct device;
struct device_node;
struct drm_bridge;
struct drm_panel;
struct drm_edid;
struct drm_atomic_state;

/* With this flag the bridge must not create a connector of its own, leaving one connector for the
   whole chain to drm_bridge_connector_init. */
enum drm_bridge_attach_flags {
	DRM_BRIDGE_ATTACH_NO_CONNECTOR = 1u << 0,
};

struct drm_bridge_funcs {
	int (*attach)(struct drm_bridge *bridge, struct drm_encoder *encoder,
		      enum drm_bridge_attach_flags flags);
	void (*destroy)(struct drm_bridge *bridge);
	void (*detach)(struct drm_bridge *bridge);
	enum drm_mode_status (*mode_valid)(struct drm_bridge *bridge, const struct drm_display_info *info,
					   const struct drm_display_mode *mode);
	bool (*mode_fixup)(struct drm_bridge *bridge, const struct drm_display_mode *mode,
			   struct drm_display_mode *adjusted_mode);
	void (*disable)(struct drm_bridge *bridge);
	void (*post_disable)(struct drm_bridge *bridge);
	void (*pre_enable)(struct drm_bridge *bridge);
	void (*enable)(struct drm_bridge *bridge);
	void (*atomic_pre_enable)(struct drm_bridge *bridge, struct drm_atomic_state *state);
	void (*atomic_enable)(struct drm_bridge *bridge, struct drm_atomic_state *state);
	void (*atomic_disable)(struct drm_bridge *bridge, struct drm_atomic_state *state);
	void (*atomic_post_disable)(struct drm_bridge *bridge, struct drm_atomic_state *state);
	enum drm_connector_status (*detect)(struct drm_bridge *bridge, struct drm_connector *connector);
	int (*get_modes)(struct drm_bridge *bridge, struct drm_connector *connector);
	const struct drm_edid *(*edid_read)(struct drm_bridge *bridge, struct drm_connector *connector);
	void (*hpd_notify)(struct drm_bridge *bridge, struct drm_connector *connector,
			   enum drm_connector_status status);
	void (*hpd_enable)(struct drm_bridge *bridge);
	void (*hpd_disable)(struct drm_bridge *bridge);
	void (*debugfs_init)(struct drm_bridge *bridge, struct dentry *root);
};

/* Distinct bits ORed into drm_bridge.ops, telling which optional callbacks the bridge really
   provides: detect, edid_read, hot-plug enable and disable, and get_modes respectively. */
enum drm_bridge_ops {
	DRM_BRIDGE_OP_DETECT = 1u << 0,
	DRM_BRIDGE_OP_EDID = 1u << 1,
	DRM_BRIDGE_OP_HPD = 1u << 2,
	DRM_BRIDGE_OP_MODES = 1u << 3,
};

struct drm_bridge {
	struct drm_device *dev;
	struct drm_encoder *encoder;
	struct device_node *of_node;
	const struct drm_bridge_funcs *funcs;
	void *driver_private;
	enum drm_bridge_ops ops;
	int type; /* connector type of the output, DRM_MODE_CONNECTOR_* */
	bool interlace_allowed;
	bool ycbcr_420_allowed;
	bool pre_enable_prev_first;
	bool hpd_enabled;
	/* Stored by drm_bridge_hpd_enable and called with hpd_data on each hot-plug status change;
	   hpd_enabled records whether this pair is set. */
	void (*hpd_cb)(void *data, enum drm_connector_status status);
	void *hpd_data;
	/* Counted references when allocated with devm_drm_bridge_alloc(). */
	int refcount;
	void *container;
	bool registered;
	/* The next bridge towards the output. */
	struct drm_bridge *chain_next;
};

void *__devm_drm_bridge_alloc(struct device *dev, size_t size, size_t offset,
			      const struct drm_bridge_funcs *funcs);
/* Passes the size and the embedded bridge's offset so that the allocator can place the drm_bridge
   inside the driver's larger record. The result is cast back to that record's type. For example, a
   64-byte record with its bridge at offset 16 gets 64 bytes, with the bridge at 16 bytes into
   them. */
#define devm_drm_bridge_alloc(dev, type, member, funcs) \
	((type *)__devm_drm_bridge_alloc(dev, sizeof(type), offsetof(type, member), funcs))

void drm_bridge_add(struct drm_bridge *bridge);
int devm_drm_bridge_add(struct device *dev, struct drm_bridge *bridge);
void drm_bridge_remove(struct drm_bridge *bridge);
struct drm_bridge *drm_bridge_get(struct drm_bridge *bridge);
void drm_bridge_put(struct drm_bridge *bridge);
int drm_bridge_attach(struct drm_encoder *encoder, struct drm_bridge *bridge,
		      struct drm_bridge *previous, enum drm_bridge_attach_flags flags);
struct drm_bridge *of_drm_find_bridge(struct device_node *np);
/* Unlike of_drm_find_bridge, this returns the bridge with a reference taken, which the caller
   drops with drm_bridge_put. */
struct drm_bridge *of_drm_find_and_get_bridge(struct device_node *np);
struct drm_bridge *drm_bridge_get_next_bridge(struct drm_bridge *bridge);
struct drm_bridge *drm_bridge_chain_get_first_bridge(struct drm_encoder *encoder);
struct drm_bridge *drm_bridge_chain_get_last_bridge(struct drm_encoder *encoder);
void drm_bridge_hpd_enable(struct drm_bridge *bridge,
			   void (*cb)(void *data, enum drm_connector_status status), void *data);
void drm_bridge_hpd_disable(struct drm_bridge *bridge);
void drm_bridge_hpd_notify(struct drm_bridge *bridge, enum drm_connector_status status);
enum drm_connector_status drm_bridge_detect(struct drm_bridge *bridge, struct drm_connector *connector);
int drm_bridge_get_modes(struct drm_bridge *bridge, struct drm_connector *connector);

struct drm_bridge *drm_panel_bridge_add_typed(struct drm_panel *panel, u32 connector_type);
void drm_panel_bridge_remove(struct drm_bridge *bridge);
struct drm_bridge *devm_drm_panel_bridge_add_typed(struct device *dev, struct drm_panel *panel,
						   u32 connector_type);
struct drm_connector *drm_panel_bridge_connector(struct drm_bridge *bridge);
