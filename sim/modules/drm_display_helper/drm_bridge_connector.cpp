// A connector made from a bridge chain: detection, modes and hot-plug come
// from the bridges that offer them.
#include <drm/drm_atomic_helper.h>
#include <drm/drm_bridge.h>
#include <drm/drm_bridge_connector.h>
#include <drm/drm_connector.h>
#include <drm/drm_device.h>
#include <drm/drm_managed.h>
#include <drm/drm_modeset_helper_vtables.h>
#include <drm/drm_print.h>
#include <drm/drm_probe_helper.h>
#include <linux/slab.h>

namespace {

// Wraps the drm_connector. Each bridge pointer names the last bridge in the encoder's chain
// offering that op, or is null when no bridge offers it.
struct drm_bridge_connector {
	struct drm_connector base;
	struct drm_encoder *encoder;
	struct drm_bridge *bridge_detect;
	struct drm_bridge *bridge_modes;
	struct drm_bridge *bridge_hpd;
};

struct drm_bridge_connector *to_bridge_connector(struct drm_connector *c)
{
	return container_of(c, struct drm_bridge_connector, base);
}

// Called by the HPD bridge with the bc passed to drm_bridge_hpd_enable. It always stores the new
// status but sends a hotplug event only when the status changed.
void hpd_cb(void *data, enum drm_connector_status status)
{
	auto *bc = (struct drm_bridge_connector *)data;
	struct drm_connector *connector = &bc->base;
	enum drm_connector_status old = connector->status;
	connector->status = status;
	if (old != status)
		drm_kms_helper_connector_hotplug_event(connector);
}

enum drm_connector_status bc_detect(struct drm_connector *connector, bool)
{
	struct drm_bridge_connector *bc = to_bridge_connector(connector);
	if (bc->bridge_detect)
		return drm_bridge_detect(bc->bridge_detect, connector);
	/* Panels and fixed outputs are always there. */
	return connector_status_connected;
}

// Managed action that stops HPD callbacks when the drm device is torn down, before bc is freed
// with it.
void bc_disable_hpd(struct drm_device *, void *data)
{
	auto *bc = (struct drm_bridge_connector *)data;
	if (bc->bridge_hpd)
		drm_bridge_hpd_disable(bc->bridge_hpd);
}

const struct drm_connector_funcs bc_funcs = {
	.reset = drm_atomic_helper_connector_reset,
	.detect = bc_detect,
	.fill_modes = drm_helper_probe_single_connector_modes,
	.atomic_duplicate_state = drm_atomic_helper_connector_duplicate_state,
	.atomic_destroy_state = drm_atomic_helper_connector_destroy_state,
};

// Reports zero modes when no bridge in the chain provides them.
int bc_get_modes(struct drm_connector *connector)
{
	struct drm_bridge_connector *bc = to_bridge_connector(connector);
	if (bc->bridge_modes)
		return drm_bridge_get_modes(bc->bridge_modes, connector);
	return 0;
}

/* Every bridge of the chain may refuse a mode. */
enum drm_mode_status bc_mode_valid(struct drm_connector *connector, const struct drm_display_mode *mode)
{
	struct drm_bridge_connector *bc = to_bridge_connector(connector);
	// Walks the whole chain and skips bridges without a mode_valid hook. The first non-OK result
	// is returned.
	for (struct drm_bridge *b = bc->encoder->bridge_chain; b; b = b->chain_next) {
		if (!b->funcs->mode_valid)
			continue;
		enum drm_mode_status st = b->funcs->mode_valid(b, &connector->display_info, mode);
		if (st != MODE_OK)
			return st;
	}
	return MODE_OK;
}

const struct drm_connector_helper_funcs bc_helper_funcs = {
	.get_modes = bc_get_modes,
	.mode_valid = bc_mode_valid,
};

} // namespace

struct drm_connector *drm_bridge_connector_init(struct drm_device *drm, struct drm_encoder *encoder)
{
	auto *bc = (struct drm_bridge_connector *)drmm_kzalloc(drm, sizeof(struct drm_bridge_connector), GFP_KERNEL);
	if (!bc)
		return (struct drm_connector *)ERR_PTR(-ENOMEM);
	bc->encoder = encoder;
	int connector_type = DRM_MODE_CONNECTOR_Unknown;
	// Later bridges overwrite earlier ones, so the bridge nearest the end of the chain wins each
	// op and sets the connector type. For example, a bridge with type 0 followed by one with a
	// real type yields the latter.
	for (struct drm_bridge *b = encoder->bridge_chain; b; b = b->chain_next) {
		if (b->ops & DRM_BRIDGE_OP_DETECT)
			bc->bridge_detect = b;
		if (b->ops & DRM_BRIDGE_OP_MODES)
			bc->bridge_modes = b;
		if (b->ops & DRM_BRIDGE_OP_HPD)
			bc->bridge_hpd = b;
		if (b->type)
			connector_type = b->type;
	}
	// With no typed bridge the call fails with -EINVAL. bc is drmm-allocated and is released with
	// the drm device.
	if (connector_type == DRM_MODE_CONNECTOR_Unknown)
		return (struct drm_connector *)ERR_PTR(-EINVAL);
	struct drm_connector *connector = &bc->base;
	int ret = drmm_connector_init(drm, connector, &bc_funcs, connector_type, nullptr);
	if (ret)
		return (struct drm_connector *)ERR_PTR(ret);
	drm_connector_helper_add(connector, &bc_helper_funcs);
	// HPD is preferred over polling. Detect-only chains are polled for both connect and
	// disconnect. When neither op is present, polled is not set here.
	if (bc->bridge_hpd) {
		connector->polled = DRM_CONNECTOR_POLL_HPD;
		drm_bridge_hpd_enable(bc->bridge_hpd, hpd_cb, bc);
		drmm_add_action(drm, bc_disable_hpd, bc);
	} else if (bc->bridge_detect) {
		connector->polled = DRM_CONNECTOR_POLL_CONNECT | DRM_CONNECTOR_POLL_DISCONNECT;
	}
	return connector;
}
