// A bridge in front of a panel: it creates the panel's connector when
// attached and runs the panel's sequence from the bridge callbacks.
#include <drm/drm_atomic_helper.h>
#include <drm/drm_bridge.h>
#include <drm/drm_connector.h>
#include <drm/drm_device.h>
#include <drm/drm_modeset_helper_vtables.h>
#include <drm/drm_panel.h>
#include <drm/drm_print.h>
#include <drm/drm_probe_helper.h>
#include <linux/device.h>

namespace {

// The bridge and the connector are both embedded, so container_of can reach the whole struct from
// either one. The panel is only referenced, never owned.
struct panel_bridge {
	struct drm_bridge bridge;
	struct drm_connector connector;
	struct drm_panel *panel;
	u32 connector_type;
};

struct panel_bridge *to_panel_bridge(struct drm_bridge *bridge)
{
	return container_of(bridge, struct panel_bridge, bridge);
}

struct panel_bridge *connector_to_panel_bridge(struct drm_connector *connector)
{
	return container_of(connector, struct panel_bridge, connector);
}

// Connector mode probing goes straight to the panel, which adds the modes to this connector.
int panel_bridge_connector_get_modes(struct drm_connector *connector)
{
	return drm_panel_get_modes(connector_to_panel_bridge(connector)->panel, connector);
}

const struct drm_connector_helper_funcs panel_bridge_connector_helper_funcs = {
	.get_modes = panel_bridge_connector_get_modes,
};

const struct drm_connector_funcs panel_bridge_connector_funcs = {
	.reset = drm_atomic_helper_connector_reset,
	.fill_modes = drm_helper_probe_single_connector_modes,
	.destroy = drm_connector_cleanup,
	.atomic_duplicate_state = drm_atomic_helper_connector_duplicate_state,
	.atomic_destroy_state = drm_atomic_helper_connector_destroy_state,
};

// With DRM_BRIDGE_ATTACH_NO_CONNECTOR, nothing is set up here and the connector stays unused. The
// helper funcs are attached before drm_connector_init.
int panel_bridge_attach(struct drm_bridge *bridge, struct drm_encoder *encoder, enum drm_bridge_attach_flags flags)
{
	struct panel_bridge *pb = to_panel_bridge(bridge);
	struct drm_connector *connector = &pb->connector;
	if (flags & DRM_BRIDGE_ATTACH_NO_CONNECTOR)
		return 0;
	drm_connector_helper_add(connector, &panel_bridge_connector_helper_funcs);
	int ret = drm_connector_init(bridge->dev, connector, &panel_bridge_connector_funcs, (int)pb->connector_type);
	if (ret) {
		drm_err(bridge->dev, "Failed to initialize connector\n");
		return ret;
	}
	/* A panel is always there. */
	connector->status = connector_status_connected;
	drm_connector_attach_encoder(connector, encoder);
	// When the device is already registered, the connector is reset to get its initial atomic
	// state and then registered here.
	if (bridge->dev->registered) {
		if (connector->funcs->reset)
			connector->funcs->reset(connector);
		drm_connector_register(connector);
	}
	return 0;
}

// Cleanup runs only if drm_connector_init gave the connector a dev. Clearing dev afterwards makes
// a second detach a no-op.
void panel_bridge_detach(struct drm_bridge *bridge)
{
	struct drm_connector *connector = &to_panel_bridge(bridge)->connector;
	if (connector->dev)
		drm_connector_cleanup(connector);
	connector->dev = nullptr;
}

// The four hooks map one-to-one onto the panel sequence: pre_enable to prepare, enable to enable,
// disable to disable and post_disable to unprepare. Errors from the panel are dropped because
// these hooks return void.
void panel_bridge_pre_enable(struct drm_bridge *bridge)
{
	drm_panel_prepare(to_panel_bridge(bridge)->panel);
}

void panel_bridge_enable(struct drm_bridge *bridge)
{
	drm_panel_enable(to_panel_bridge(bridge)->panel);
}

void panel_bridge_disable(struct drm_bridge *bridge)
{
	drm_panel_disable(to_panel_bridge(bridge)->panel);
}

void panel_bridge_post_disable(struct drm_bridge *bridge)
{
	drm_panel_unprepare(to_panel_bridge(bridge)->panel);
}

int panel_bridge_get_modes(struct drm_bridge *bridge, struct drm_connector *connector)
{
	return drm_panel_get_modes(to_panel_bridge(bridge)->panel, connector);
}

const struct drm_bridge_funcs panel_bridge_bridge_funcs = {
	.attach = panel_bridge_attach,
	.detach = panel_bridge_detach,
	.disable = panel_bridge_disable,
	.post_disable = panel_bridge_post_disable,
	.pre_enable = panel_bridge_pre_enable,
	.enable = panel_bridge_enable,
	.get_modes = panel_bridge_get_modes,
};

void devm_panel_bridge_release(void *data)
{
	drm_panel_bridge_remove((struct drm_bridge *)data);
}

} // namespace

// The bridge memory is tied to the panel's device. of_node lets bridge lookups by node find it,
// and OP_MODES advertises that get_modes works without a connector.
struct drm_bridge *drm_panel_bridge_add_typed(struct drm_panel *panel, u32 connector_type)
{
	if (!panel)
		return (struct drm_bridge *)ERR_PTR(-EINVAL);
	struct panel_bridge *pb = devm_drm_bridge_alloc(panel->dev, struct panel_bridge, bridge,
							&panel_bridge_bridge_funcs);
	if (IS_ERR(pb))
		return (struct drm_bridge *)pb;
	pb->panel = panel;
	pb->connector_type = connector_type;
	pb->bridge.of_node = panel->dev->of_node;
	pb->bridge.ops = DRM_BRIDGE_OP_MODES;
	pb->bridge.type = (int)connector_type;
	// Copied so the bridge chain follows the panel's wish about preparing before or after the
	// previous element.
	pb->bridge.pre_enable_prev_first = panel->prepare_prev_first;
	drm_bridge_add(&pb->bridge);
	return &pb->bridge;
}

// A null bridge is accepted and ignored.
void drm_panel_bridge_remove(struct drm_bridge *bridge)
{
	if (bridge)
		drm_bridge_remove(bridge);
}

// The removal action is tied to dev, which may be a different device from panel->dev. If
// registering the action fails, devm_add_action_or_reset runs it at once, so the bridge is already
// removed when the error comes back.
struct drm_bridge *devm_drm_panel_bridge_add_typed(struct device *dev, struct drm_panel *panel, u32 connector_type)
{
	if (WARN_ON(!panel))
		return (struct drm_bridge *)ERR_PTR(-EINVAL);
	struct drm_bridge *bridge = drm_panel_bridge_add_typed(panel, connector_type);
	if (IS_ERR(bridge))
		return bridge;
	int ret = devm_add_action_or_reset(dev, devm_panel_bridge_release, bridge);
	if (ret)
		return (struct drm_bridge *)ERR_PTR(ret);
	return bridge;
}

// Valid only for bridges created by drm_panel_bridge_add_typed, because container_of assumes the
// panel_bridge layout.
struct drm_connector *drm_panel_bridge_connector(struct drm_bridge *bridge)
{
	return &to_panel_bridge(bridge)->connector;
}
