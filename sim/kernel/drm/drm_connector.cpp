// Connectors: names by type, probed modes, and their sysfs directory
// (card0-DSI-1 with status, enabled, dpms and modes).
#include <drm/drm_atomic.h>
#include <drm/drm_connector.h>
#include <drm/drm_device.h>
#include <drm/drm_drv.h>
#include <drm/drm_managed.h>
#include <drm/drm_modes.h>
#include <drm/drm_print.h>
#include <drm/drm_probe_helper.h>
#include <linux/slab.h>

#include "drm_internal.h"
#include "fs/sysfs.h"

#include <algorithm>
#include <string>

using namespace vesk::drm;

namespace {

// Indexed directly by connector type, so each name's position is its type number; for example 16
// gives DSI.
const char *const connector_type_names[] = {
	"Unknown", "VGA", "DVI-I", "DVI-D", "DVI-A", "Composite", "SVIDEO", "LVDS", "Component",
	"DIN", "DP", "HDMI-A", "HDMI-B", "TV", "eDP", "Virtual", "DSI", "DPI", "Writeback", "SPI", "USB",
};

// Any value other than the three named levels reads as Off.
const char *dpms_name(int dpms)
{
	switch (dpms) {
	case DRM_MODE_DPMS_ON:
		return "On";
	case DRM_MODE_DPMS_STANDBY:
		return "Standby";
	case DRM_MODE_DPMS_SUSPEND:
		return "Suspend";
	default:
		return "Off";
	}
}

// Frees each mode separately, then empties the vector.
void free_modes(std::vector<drm_display_mode *> &v)
{
	for (auto *m : v)
		kfree(m);
	v.clear();
}

} // namespace

const char *drm_get_connector_type_name(unsigned int type)
{
	// Types past the table give "(null)" instead of reading out of bounds.
	return type < ARRAY_SIZE(connector_type_names) ? connector_type_names[type] : "(null)";
}

// Every other status, unknown included, gives "unknown".
const char *drm_get_connector_status_name(enum drm_connector_status status)
{
	if (status == connector_status_connected)
		return "connected";
	if (status == connector_status_disconnected)
		return "disconnected";
	return "unknown";
}

// The iterator is only an index into the device's connector vector. Adding or removing connectors
// during a walk shifts what it visits.
void drm_connector_list_iter_begin(struct drm_device *dev, struct drm_connector_list_iter *iter)
{
	iter->dev = dev;
	iter->index = 0;
}

struct drm_connector *drm_connector_list_iter_next(struct drm_connector_list_iter *iter)
{
	auto &all = state(iter->dev).connectors;
	return iter->index < all.size() ? all[iter->index++] : nullptr;
}

void drm_connector_list_iter_end(struct drm_connector_list_iter *iter)
{
	iter->dev = nullptr;
}

// Names the connector "<type>-<n>", where n is the smallest number not yet in that type's id set;
// with DSI-1 and DSI-3 taken, the next one is DSI-2. Its index is its position in the device's
// connector vector.
int drm_connector_init(struct drm_device *dev, struct drm_connector *connector,
		       const struct drm_connector_funcs *funcs, int connector_type)
{
	DeviceState &st = state(dev);
	// A device holds at most 32 connectors.
	if (st.connectors.size() >= 32)
		return -EINVAL;
	auto &ids = area().connector_type_ids[connector_type];
	int id = 1;
	while (ids.count(id))
		id++;
	connector->name = kasprintf(GFP_KERNEL, "%s-%d", drm_get_connector_type_name(connector_type), id);
	if (!connector->name)
		return -ENOMEM;
	// The id is claimed only after the name is allocated, so a failed init leaves the set
	// unchanged.
	ids.insert(id);
	connector->dev = dev;
	connector->funcs = funcs;
	connector->connector_type = connector_type;
	connector->connector_type_id = id;
	connector->index = (unsigned)st.connectors.size();
	connector->status = connector_status_unknown;
	connector->dpms = DRM_MODE_DPMS_OFF;
	connector->vesk = new ConnectorState;
	INIT_LIST_HEAD(&connector->probed_modes);
	mode_object_add(dev, &connector->base, DRM_MODE_OBJECT_CONNECTOR, nullptr);
	st.connectors.push_back(connector);
	dev->mode_config.num_connector = (int)st.connectors.size();
	// A connector added after the device registered gets its sysfs directory at once. Earlier ones
	// get it when they are registered.
	if (dev->registered)
		drm_connector_register(connector);
	return 0;
}

namespace {

void connector_cleanup_action(struct drm_device *, void *ptr)
{
	drm_connector_cleanup((struct drm_connector *)ptr);
}

} // namespace

int drmm_connector_init(struct drm_device *dev, struct drm_connector *connector,
			const struct drm_connector_funcs *funcs, int connector_type, struct i2c_adapter *)
{
	// Managed connectors are cleaned up by the drmm action, so a driver destroy hook is refused.
	if (WARN_ON(funcs && funcs->destroy))
		return -EINVAL;
	int ret = drm_connector_init(dev, connector, funcs, connector_type);
	if (ret)
		return ret;
	return drmm_add_action_or_reset(dev, connector_cleanup_action, connector);
}

// Returns early once vesk is null, and this function sets vesk to null, so a second call does
// nothing.
void drm_connector_cleanup(struct drm_connector *connector)
{
	struct drm_device *dev = connector->dev;
	if (!dev || !connector->vesk)
		return;
	drm_connector_unregister(connector);
	if (connector->state && connector->funcs->atomic_destroy_state)
		connector->funcs->atomic_destroy_state(connector, connector->state);
	connector->state = nullptr;
	// Releasing the type id lets a later connector of the same type reuse this number.
	area().connector_type_ids[connector->connector_type].erase(connector->connector_type_id);
	free_modes(connector->vesk->probed_modes);
	free_modes(connector->vesk->modes);
	delete connector->vesk;
	connector->vesk = nullptr;
	kfree(connector->name);
	connector->name = nullptr;
	mode_object_remove(dev, &connector->base);
	std::erase(state(dev).connectors, connector);
}

int drm_connector_attach_encoder(struct drm_connector *connector, struct drm_encoder *encoder)
{
	connector->possible_encoders |= drm_encoder_mask(encoder);
	return 0;
}

int drm_connector_set_panel_orientation(struct drm_connector *, int)
{
	return 0;
}

namespace vesk::drm {

// Needs the primary minor for the card number, and does nothing if it is missing or the directory
// already exists. Card 0 with DSI-1 gives /sys/class/drm/card0-DSI-1. The files read live
// connector fields each time they are read.
void connector_sysfs_add(drm_connector *connector)
{
	drm_device *dev = connector->dev;
	if (!dev->primary || connector->vesk->sysfs_dir)
		return;
	std::string name = "card" + std::to_string(dev->primary->index) + "-" + connector->name;
	kernfs_node *dir = vesk::sysfs::create_dir(vesk::sysfs::mkdir_p("/sys/class/drm"), name);
	if (IS_ERR(dir))
		return;
	connector->vesk->sysfs_dir = dir;
	// status has mode 0644, but every write fails with -EINVAL.
	vesk::sysfs::add_file(dir, "status", 0644,
			      [connector](char *buf) {
				      return (ssize_t)sysfs_emit(buf, "%s\n",
								  drm_get_connector_status_name(connector->status));
			      },
			      [](const char *, size_t) -> ssize_t { return -EINVAL; });
	vesk::sysfs::add_file(dir, "enabled", 0444,
			      [connector](char *buf) {
				      // "enabled" reflects only whether an encoder is bound.
				      return (ssize_t)sysfs_emit(buf, connector->encoder ? "enabled\n" : "disabled\n");
			      },
			      nullptr);
	vesk::sysfs::add_file(dir, "dpms", 0444,
			      [connector](char *buf) {
				      return (ssize_t)sysfs_emit(buf, "%s\n", dpms_name(connector->dpms));
			      },
			      nullptr);
	vesk::sysfs::add_file(dir, "modes", 0444,
			      [connector](char *buf) {
				      // Mode names go one per line, each appended at the running offset n.
				      int n = 0;
				      for (auto *m : connector->vesk->modes)
					      n += sysfs_emit_at(buf, n, "%s\n", m->name);
				      return (ssize_t)n;
			      },
			      nullptr);
}

void connector_sysfs_remove(drm_connector *connector)
{
	if (!connector->vesk || !connector->vesk->sysfs_dir)
		return;
	vesk::sysfs::remove(connector->vesk->sysfs_dir);
	connector->vesk->sysfs_dir = nullptr;
}

const std::vector<drm_display_mode *> &connector_modes(drm_connector *connector)
{
	return connector->vesk->modes;
}

} // namespace vesk::drm

// The registered flag makes repeat calls do nothing.
int drm_connector_register(struct drm_connector *connector)
{
	if (connector->vesk->registered)
		return 0;
	connector->vesk->registered = true;
	connector_sysfs_add(connector);
	return 0;
}

void drm_connector_unregister(struct drm_connector *connector)
{
	if (!connector->vesk || !connector->vesk->registered)
		return;
	connector->vesk->registered = false;
	connector_sysfs_remove(connector);
}

// Chooses the status from force: off gives disconnected, unspecified asks the driver's detect, and
// any other value gives connected. Unless disconnected, the helper's get_modes fills
// vesk->probed_modes. Each mode that passes the size check and mode_valid moves into vesk->modes;
// rejected modes are freed. The return value is the number of kept modes, and get_modes' own count
// is ignored.
int drm_helper_probe_single_connector_modes(struct drm_connector *connector, uint32_t maxX, uint32_t maxY)
{
	struct drm_device *dev = connector->dev;
	ConnectorState *cs = connector->vesk;
	const struct drm_connector_helper_funcs *funcs = connector->helper_private;

	free_modes(cs->probed_modes);
	// Modes are kept in the vector; the list head is reset so it stays empty.
	INIT_LIST_HEAD(&connector->probed_modes);
	enum drm_connector_status status = connector_status_connected;
	// A connector that is not forced and has no detect hook reports connected.
	if (connector->force == DRM_FORCE_OFF)
		status = connector_status_disconnected;
	else if (connector->force == DRM_FORCE_UNSPECIFIED && connector->funcs->detect)
		status = connector->funcs->detect(connector, true);
	connector->status = status;

	int count = 0;
	if (status != connector_status_disconnected && funcs && funcs->get_modes)
		count = funcs->get_modes(connector);
	(void)count;

	// The old list of valid modes is freed before it is rebuilt from this probe's candidates.
	free_modes(cs->modes);
	for (drm_display_mode *mode : cs->probed_modes) {
		enum drm_mode_status ms = drm_mode_validate_size(mode, (int)maxX, (int)maxY);
		if (ms == MODE_OK && funcs && funcs->mode_valid)
			ms = funcs->mode_valid(connector, mode);
		if (ms == MODE_OK) {
			cs->modes.push_back(mode);
		} else {
			kfree(mode);
		}
	}
	cs->probed_modes.clear();
	INIT_LIST_HEAD(&connector->probed_modes);
	/* Preferred modes first, as the kernel sorts them. */
	std::stable_sort(cs->modes.begin(), cs->modes.end(), [](drm_display_mode *a, drm_display_mode *b) {
		// The sort is stable, so driver order is kept within each group: [A, B(preferred), C]
		// becomes [B, A, C].
		return (a->type & DRM_MODE_TYPE_PREFERRED) > (b->type & DRM_MODE_TYPE_PREFERRED);
	});
	drm_dbg_kms(dev, "[CONNECTOR:%d:%s] probed modes: %zu\n", connector->base.id, connector->name,
		    cs->modes.size());
	return (int)cs->modes.size();
}

// Adds one copy of fixed_mode, named if it had no name and marked preferred, and copies its
// physical size into display_info when nonzero. Returns 1, or 0 if the copy fails.
int drm_connector_helper_get_modes_fixed(struct drm_connector *connector,
					 const struct drm_display_mode *fixed_mode)
{
	struct drm_display_mode *mode = drm_mode_duplicate(connector->dev, fixed_mode);
	if (!mode) {
		drm_err(connector->dev, "Failed to duplicate mode " DRM_MODE_FMT "\n", DRM_MODE_ARG(fixed_mode));
		return 0;
	}
	if (mode->name[0] == '\0')
		drm_mode_set_name(mode);
	mode->type |= DRM_MODE_TYPE_PREFERRED;
	drm_mode_probed_add(connector, mode);
	if (mode->width_mm)
		connector->display_info.width_mm = mode->width_mm;
	if (mode->height_mm)
		connector->display_info.height_mm = mode->height_mm;
	return 1;
}

// Always reports zero modes.
int drm_connector_helper_get_modes(struct drm_connector *)
{
	return 0;
}

namespace {

void poll_fini_action(struct drm_device *dev, void *)
{
	drm_kms_helper_poll_fini(dev);
}

} // namespace

// Polling here only sets flags; nothing in this code polls.
void drm_kms_helper_poll_init(struct drm_device *dev)
{
	state(dev).poll_enabled = true;
	dev->mode_config.poll_enabled = true;
}

int drmm_kms_helper_poll_init(struct drm_device *dev)
{
	drm_kms_helper_poll_init(dev);
	return drmm_add_action_or_reset(dev, poll_fini_action, nullptr);
}

void drm_kms_helper_poll_fini(struct drm_device *dev)
{
	state(dev).poll_enabled = false;
	dev->mode_config.poll_enabled = false;
}

// Enable and disable touch only the mode_config flag, not the per-device flag that init and fini
// set.
void drm_kms_helper_poll_enable(struct drm_device *dev) { dev->mode_config.poll_enabled = true; }
void drm_kms_helper_poll_disable(struct drm_device *dev) { dev->mode_config.poll_enabled = false; }

void drm_kms_helper_hotplug_event(struct drm_device *dev)
{
	drm_dbg_kms(dev, "generating hotplug event\n");
}

void drm_kms_helper_connector_hotplug_event(struct drm_connector *connector)
{
	drm_dbg_kms(connector->dev, "[CONNECTOR:%d:%s] generating connector hotplug event\n",
		    connector->base.id, connector->name);
}

// Re-detects only connectors that have HPD polling and a detect hook. Returns true and raises the
// hotplug event, which here only logs, if any status changed.
bool drm_helper_hpd_irq_event(struct drm_device *dev)
{
	bool changed = false;
	for (drm_connector *c : state(dev).connectors) {
		if (!(c->polled & DRM_CONNECTOR_POLL_HPD) || !c->funcs->detect)
			continue;
		enum drm_connector_status s = c->funcs->detect(c, false);
		if (s != c->status) {
			c->status = s;
			changed = true;
		}
	}
	if (changed)
		drm_kms_helper_hotplug_event(dev);
	return changed;
}
