// The stand-in's bookkeeping behind a drm_device: managed actions, mode
// objects, open files and the card's nodes.
#pragma once

#include <drm/drm_atomic.h>
#include <drm/drm_device.h>
#include <drm/drm_file.h>
#include <drm/drm_managed.h>
#include <linux/cdev.h>

#include "core/kernel.h"

#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

struct drm_bridge;
struct drm_panel;
struct drm_gem_object;
struct drm_framebuffer;
struct drm_debugfs_entry;
struct drm_pending_vblank_event;
struct kernfs_node;
struct dentry;

namespace vesk::drm {

struct ManagedAction {
	drmres_release_t release;
	void *data;
	std::string name;
	bool owns_data; // drmm_kmalloc memory, freed after release
};

struct DeviceState {
	void *container = nullptr; // the driver's record holding the drm_device
	int refcount = 1;
	std::vector<ManagedAction> managed;

	std::map<u32, drm_mode_object *> objects;
	u32 next_id = 1;
	std::vector<drm_crtc *> crtcs;
	std::vector<drm_plane *> planes;
	std::vector<drm_encoder *> encoders;
	std::vector<drm_connector *> connectors;
	// The latest commit on each CRTC, by CRTC index.
	std::vector<drm_crtc_commit *> commits;

	std::vector<drm_file *> files;
	// Events armed for a future vblank, in arming order.
	std::vector<drm_pending_vblank_event *> vblank_events;

	std::map<u64, drm_gem_object *> mmap_offsets; // fake offset -> object
	u64 next_mmap_offset = 0x10000000ULL;

	std::vector<drm_debugfs_entry *> debugfs_files;
	dentry *debugfs_dir = nullptr;
	kernfs_node *sysfs_card = nullptr;
	struct cdev cdev = {};
	bool cdev_added = false;
	bool poll_enabled = false;
	drm_fb_helper *fbdev = nullptr;
};

struct FileState {
	std::map<u32, drm_gem_object *> handles;
	u32 next_handle = 1;
	std::vector<drm_framebuffer *> fbs;
	std::vector<u32> blobs;
	std::deque<drm_pending_event *> events; // ready to be read
	std::vector<drm_pending_event *> pending; // reserved, not sent yet
	struct mutex event_read_lock;
};

struct ConnectorState {
	std::vector<drm_display_mode *> probed_modes;
	std::vector<drm_display_mode *> modes;
	kernfs_node *sysfs_dir = nullptr;
	bool registered = false;
	// The EDID of the last drm_edid_connector_update, empty without one.
	std::vector<u8> edid;
};

// State of the DRM core across devices for one run.
struct DrmArea : Area {
	std::map<int, drm_minor *> minors;
	std::vector<drm_panel *> panels;
	std::vector<drm_bridge *> bridges;
	std::map<int, std::set<int>> connector_type_ids;
	bool chrdev_region = false;
	// Ranges taken from firmware framebuffer drivers, as "name base size".
	std::vector<std::string> removed_apertures;
};

DrmArea &area();
inline DeviceState &state(const drm_device *dev) { return *dev->vesk; }
inline FileState &fstate(const drm_file *f) { return *f->vesk; }

// Runs the managed actions in reverse order and frees the record.
void release_device(drm_device *dev);

// Mode objects: ids handed out from 1, as user space sees them.
int mode_object_add(drm_device *dev, drm_mode_object *obj, u32 type, void (*free_cb)(drm_mode_object *));
void mode_object_remove(drm_device *dev, drm_mode_object *obj);
int create_standard_properties(drm_device *dev);

// Connector sysfs directories (card0-DSI-1) come and go with the card.
void connector_sysfs_add(drm_connector *connector);
void connector_sysfs_remove(drm_connector *connector);
// The connector's probed modes, as GETCONNECTOR lists them.
const std::vector<drm_display_mode *> &connector_modes(drm_connector *connector);

// Events of a file and the vblank core.
void file_queue_event(drm_file *file, drm_pending_event *e);
void vblank_cleanup(drm_device *dev);
void debugfs_register(drm_device *dev);
void debugfs_unregister(drm_device *dev);
void fbdev_unregister(drm_device *dev);

} // namespace vesk::drm
