/*
 * Declares the panel object a display driver embeds in its own record, and the calls that register
 * it and step it through its power sequence. A driver sets the panel up with drm_panel_init, or
 * allocates record and panel together with devm_drm_panel_alloc. It then registers the panel with
 * drm_panel_add, after which of_drm_find_panel can return it from a device-tree node. The funcs
 * table holds the driver's own callbacks for prepare, enable, disable, unprepare and mode listing.
 */
#pragma once
#include <linux/err.h>
#include <linux/types.h>

struct backlight_device;
struct device;
struct device_node;
struct drm_connector;
struct drm_panel;
struct display_timing;

struct drm_panel_funcs {
	int (*prepare)(struct drm_panel *panel);
	int (*enable)(struct drm_panel *panel);
	int (*disable)(struct drm_panel *panel);
	int (*unprepare)(struct drm_panel *panel);
	int (*get_modes)(struct drm_panel *panel, struct drm_connector *connector);
	int (*get_orientation)(struct drm_panel *panel);
	int (*get_timings)(struct drm_panel *panel, unsigned int num_timings,
			   struct display_timing *timings);
};

struct drm_panel {
	struct device *dev;
	struct backlight_device *backlight;
	const struct drm_panel_funcs *funcs;
	int connector_type;
	bool prepare_prev_first;
	bool prepared;
	bool enabled;
	bool added;
	void *container;
};

void drm_panel_init(struct drm_panel *panel, struct device *dev, const struct drm_panel_funcs *funcs,
		    int connector_type);
/* Takes the size of the whole driver record and the byte offset of its drm_panel member; the
   devm_drm_panel_alloc macro below fills both from the type and casts the result back to that
   type. */
void *__devm_drm_panel_alloc(struct device *dev, size_t size, size_t offset,
			     const struct drm_panel_funcs *funcs, int connector_type);
/* The driver's record, zeroed, device-managed, with its drm_panel at 'member'. */
#define devm_drm_panel_alloc(dev, type, member, funcs, connector_type) \
	((type *)__devm_drm_panel_alloc(dev, sizeof(type), offsetof(type, member), funcs, connector_type))

void drm_panel_add(struct drm_panel *panel);
void drm_panel_remove(struct drm_panel *panel);
int drm_panel_prepare(struct drm_panel *panel);
int drm_panel_unprepare(struct drm_panel *panel);
int drm_panel_enable(struct drm_panel *panel);
int drm_panel_disable(struct drm_panel *panel);
int drm_panel_get_modes(struct drm_panel *panel, struct drm_connector *connector);
struct drm_panel *of_drm_find_panel(const struct device_node *np);
int drm_panel_of_backlight(struct drm_panel *panel);
