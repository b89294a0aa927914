// Atomic state: the requested new states of the objects an update touches,
// their core checks, and the entry points of a commit.
#include <drm/drm_atomic.h>
#include <drm/drm_atomic_helper.h>
#include <drm/drm_device.h>
#include <drm/drm_drv.h>
#include <drm/drm_print.h>
#include <drm/drm_vblank.h>
#include <linux/slab.h>

#include "drm_internal.h"

using namespace vesk::drm;

// Dropping the last reference frees the commit and then releases its prev, so a chain is freed
// link by link. If A's prev is B, putting A at ref 1 frees A and drops one reference on B.
void drm_crtc_commit_put(struct drm_crtc_commit *commit)
{
	/* The commit's own event is freed when it is sent. */
	if (commit && --commit->ref == 0) {
		if (commit->prev)
			drm_crtc_commit_put(commit->prev);
		kfree(commit);
	}
}

int drm_atomic_state_init(struct drm_device *dev, struct drm_atomic_state *state)
{
	// The state starts with one reference held by the caller, and full modesets are allowed.
	state->ref = 1;
	state->allow_modeset = true;
	state->dev = dev;
	// max(..., 1) keeps kcalloc from receiving zero. The connector array is not allocated here;
	// drm_atomic_get_connector_state grows it on demand.
	state->crtcs = (struct __drm_crtcs_state *)kcalloc(max(dev->mode_config.num_crtc, 1),
							    sizeof(*state->crtcs), GFP_KERNEL);
	state->planes = (struct __drm_planes_state *)kcalloc(max(dev->mode_config.num_total_plane, 1),
							      sizeof(*state->planes), GFP_KERNEL);
	if (!state->crtcs || !state->planes) {
		// Frees whichever arrays were allocated. drm_dev_get is reached only on success, so the
		// drm_dev_put in __drm_atomic_state_free stays balanced.
		drm_atomic_state_default_release(state);
		return -ENOMEM;
	}
	drm_dev_get(dev);
	return 0;
}

struct drm_atomic_state *drm_atomic_state_alloc(struct drm_device *dev)
{
	// A driver's atomic_state_alloc replaces the default allocation and init completely.
	if (dev->mode_config.funcs && dev->mode_config.funcs->atomic_state_alloc)
		return dev->mode_config.funcs->atomic_state_alloc(dev);
	auto *state = (struct drm_atomic_state *)kzalloc(sizeof(struct drm_atomic_state), GFP_KERNEL);
	if (!state)
		return nullptr;
	if (drm_atomic_state_init(dev, state) < 0) {
		kfree(state);
		return nullptr;
	}
	return state;
}

// Destroys each duplicated state and zeroes its slot but keeps the arrays, so the same state can
// be filled again. For CRTCs, the slot's commit reference is dropped as well.
void drm_atomic_state_default_clear(struct drm_atomic_state *state)
{
	struct drm_device *dev = state->dev;
	for (int i = 0; i < state->num_connector; i++) {
		struct drm_connector *connector = state->connectors[i].ptr;
		if (!connector)
			continue;
		if (state->connectors[i].state)
			connector->funcs->atomic_destroy_state(connector, state->connectors[i].state);
		state->connectors[i] = {};
	}
	for (int i = 0; i < dev->mode_config.num_crtc; i++) {
		struct drm_crtc *crtc = state->crtcs[i].ptr;
		if (!crtc)
			continue;
		if (state->crtcs[i].state)
			crtc->funcs->atomic_destroy_state(crtc, state->crtcs[i].state);
		if (state->crtcs[i].commit)
			drm_crtc_commit_put(state->crtcs[i].commit);
		state->crtcs[i] = {};
	}
	for (int i = 0; i < dev->mode_config.num_total_plane; i++) {
		struct drm_plane *plane = state->planes[i].ptr;
		if (!plane)
			continue;
		if (state->planes[i].state)
			plane->funcs->atomic_destroy_state(plane, state->planes[i].state);
		state->planes[i] = {};
	}
}

void drm_atomic_state_clear(struct drm_atomic_state *state)
{
	struct drm_device *dev = state->dev;
	if (dev->mode_config.funcs && dev->mode_config.funcs->atomic_state_clear)
		dev->mode_config.funcs->atomic_state_clear(state);
	else
		drm_atomic_state_default_clear(state);
}

void drm_atomic_state_default_release(struct drm_atomic_state *state)
{
	kfree(state->connectors);
	state->connectors = nullptr;
	kfree(state->crtcs);
	state->crtcs = nullptr;
	kfree(state->planes);
	state->planes = nullptr;
}

// Clear runs while the arrays and dev still exist. The device reference is dropped last, through
// the local copy, after the state itself has been freed.
void __drm_atomic_state_free(struct drm_atomic_state *state)
{
	struct drm_device *dev = state->dev;
	drm_atomic_state_clear(state);
	drm_atomic_state_default_release(state);
	if (dev->mode_config.funcs && dev->mode_config.funcs->atomic_state_free)
		dev->mode_config.funcs->atomic_state_free(state);
	else
		kfree(state);
	drm_dev_put(dev);
}

// Repeated calls return the same copy. The first call duplicates the committed state and records
// it as old, with the copy as new; on failure nothing is recorded.
struct drm_crtc_state *drm_atomic_get_crtc_state(struct drm_atomic_state *state, struct drm_crtc *crtc)
{
	unsigned i = drm_crtc_index(crtc);
	if (state->crtcs[i].state)
		return state->crtcs[i].state;
	struct drm_crtc_state *s = crtc->funcs->atomic_duplicate_state(crtc);
	if (!s)
		return (struct drm_crtc_state *)ERR_PTR(-ENOMEM);
	state->crtcs[i].state = s;
	state->crtcs[i].old_state = crtc->state;
	state->crtcs[i].new_state = s;
	state->crtcs[i].ptr = crtc;
	s->state = state;
	return s;
}

struct drm_plane_state *drm_atomic_get_plane_state(struct drm_atomic_state *state, struct drm_plane *plane)
{
	unsigned i = drm_plane_index(plane);
	if (state->planes[i].state)
		return state->planes[i].state;
	struct drm_plane_state *s = plane->funcs->atomic_duplicate_state(plane);
	if (!s)
		return (struct drm_plane_state *)ERR_PTR(-ENOMEM);
	state->planes[i].state = s;
	state->planes[i].ptr = plane;
	state->planes[i].old_state = plane->state;
	state->planes[i].new_state = s;
	s->state = state;
	/* The plane's CRTC belongs in the update too. */
	if (s->crtc) {
		struct drm_crtc_state *cs = drm_atomic_get_crtc_state(state, s->crtc);
		if (IS_ERR(cs))
			return (struct drm_plane_state *)cs;
	}
	return s;
}

struct drm_connector_state *drm_atomic_get_connector_state(struct drm_atomic_state *state,
							   struct drm_connector *connector)
{
	int index = (int)drm_connector_index(connector);
	if (index >= state->num_connector) {
		// The array grows to cover at least every connector the device has. For example, with
		// num_connector 0, a device count of 3 and index 4, it grows to 5 slots, all zeroed.
		int alloc = max(index + 1, state->dev->mode_config.num_connector);
		auto *c = (struct __drm_connnectors_state *)krealloc(state->connectors,
								    alloc * sizeof(*state->connectors), GFP_KERNEL);
		if (!c)
			return (struct drm_connector_state *)ERR_PTR(-ENOMEM);
		state->connectors = c;
		memset(&c[state->num_connector], 0, sizeof(*c) * (alloc - state->num_connector));
		state->num_connector = alloc;
	}
	if (state->connectors[index].state)
		return state->connectors[index].state;
	struct drm_connector_state *s = connector->funcs->atomic_duplicate_state(connector);
	if (!s)
		return (struct drm_connector_state *)ERR_PTR(-ENOMEM);
	state->connectors[index].state = s;
	state->connectors[index].old_state = connector->state;
	state->connectors[index].new_state = s;
	state->connectors[index].ptr = connector;
	s->state = state;
	// A connector's CRTC is pulled into the update, the same as for planes.
	if (s->crtc) {
		struct drm_crtc_state *cs = drm_atomic_get_crtc_state(state, s->crtc);
		if (IS_ERR(cs))
			return (struct drm_connector_state *)cs;
	}
	return s;
}

// Objects that are not in the update give null here because their slots are zeroed. The connector
// getters also bound-check, since that array may be shorter than the connector index.
struct drm_crtc_state *drm_atomic_get_old_crtc_state(const struct drm_atomic_state *state, struct drm_crtc *crtc)
{
	return state->crtcs[drm_crtc_index(crtc)].old_state;
}
struct drm_crtc_state *drm_atomic_get_new_crtc_state(const struct drm_atomic_state *state, struct drm_crtc *crtc)
{
	return state->crtcs[drm_crtc_index(crtc)].new_state;
}
struct drm_plane_state *drm_atomic_get_old_plane_state(const struct drm_atomic_state *state, struct drm_plane *plane)
{
	return state->planes[drm_plane_index(plane)].old_state;
}
struct drm_plane_state *drm_atomic_get_new_plane_state(const struct drm_atomic_state *state, struct drm_plane *plane)
{
	return state->planes[drm_plane_index(plane)].new_state;
}
struct drm_connector_state *drm_atomic_get_old_connector_state(const struct drm_atomic_state *state,
							       struct drm_connector *connector)
{
	int index = (int)drm_connector_index(connector);
	return index < state->num_connector ? state->connectors[index].old_state : nullptr;
}
struct drm_connector_state *drm_atomic_get_new_connector_state(const struct drm_atomic_state *state,
							       struct drm_connector *connector)
{
	int index = (int)drm_connector_index(connector);
	return index < state->num_connector ? state->connectors[index].new_state : nullptr;
}

int drm_atomic_set_mode_for_crtc(struct drm_crtc_state *state, const struct drm_display_mode *mode)
{
	struct drm_crtc *crtc = state->crtc;
	// An identical mode is a no-op that keeps the current blob.
	if (mode && memcmp(&state->mode, mode, sizeof(*mode)) == 0)
		return 0;
	// The old blob is released first. If creating the new one fails, the state is left with no
	// blob while the mode and enable keep their previous values.
	drm_property_blob_put(state->mode_blob);
	state->mode_blob = nullptr;
	if (mode) {
		struct drm_mode_modeinfo umode;
		drm_mode_convert_to_umode(&umode, mode);
		state->mode_blob = drm_property_create_blob(crtc->dev, sizeof(umode), &umode);
		if (IS_ERR(state->mode_blob)) {
			int ret = (int)PTR_ERR(state->mode_blob);
			state->mode_blob = nullptr;
			return ret;
		}
		drm_mode_copy(&state->mode, mode);
		state->enable = true;
	} else {
		memset(&state->mode, 0, sizeof(state->mode));
		state->enable = false;
	}
	return 0;
}

int drm_atomic_set_mode_prop_for_crtc(struct drm_crtc_state *state, struct drm_property_blob *blob)
{
	struct drm_crtc *crtc = state->crtc;
	// The comparison is by pointer identity. A blob of the wrong size fails with -EINVAL after the
	// mode has already been cleared and the old blob released.
	if (blob == state->mode_blob)
		return 0;
	drm_property_blob_put(state->mode_blob);
	state->mode_blob = nullptr;
	memset(&state->mode, 0, sizeof(state->mode));
	if (blob) {
		if (blob->length != sizeof(struct drm_mode_modeinfo))
			return -EINVAL;
		int ret = drm_mode_convert_umode(crtc->dev, &state->mode,
						 (const struct drm_mode_modeinfo *)blob->data);
		if (ret) {
			drm_dbg_atomic(crtc->dev, "[CRTC:%d:%s] invalid mode, ret=%d\n", crtc->base.id, crtc->name, ret);
			return ret;
		}
		// Takes its own reference; the state releases it when the blob is replaced.
		state->mode_blob = drm_property_blob_get(blob);
		state->enable = true;
	} else {
		state->enable = false;
	}
	return 0;
}

int drm_atomic_set_crtc_for_plane(struct drm_plane_state *plane_state, struct drm_crtc *crtc)
{
	struct drm_plane *plane = plane_state->plane;
	// Keeps each CRTC state's plane_mask in step: the plane's bit is cleared on the old CRTC and
	// set on the new one, and both CRTC states join the update.
	if (plane_state->crtc == crtc)
		return 0;
	if (plane_state->crtc) {
		struct drm_crtc_state *cs = drm_atomic_get_crtc_state(plane_state->state, plane_state->crtc);
		if (IS_ERR(cs))
			return (int)PTR_ERR(cs);
		cs->plane_mask &= ~drm_plane_mask(plane);
	}
	plane_state->crtc = crtc;
	if (crtc) {
		struct drm_crtc_state *cs = drm_atomic_get_crtc_state(plane_state->state, crtc);
		if (IS_ERR(cs))
			return (int)PTR_ERR(cs);
		cs->plane_mask |= drm_plane_mask(plane);
	}
	return 0;
}

void drm_atomic_set_fb_for_plane(struct drm_plane_state *plane_state, struct drm_framebuffer *fb)
{
	drm_framebuffer_assign(&plane_state->fb, fb);
}

int drm_atomic_set_crtc_for_connector(struct drm_connector_state *conn_state, struct drm_crtc *crtc)
{
	struct drm_connector *connector = conn_state->connector;
	if (conn_state->crtc == crtc)
		return 0;
	if (conn_state->crtc) {
		// Unlike the plane path, the old CRTC's mask is updated only if that CRTC is already in
		// the update.
		struct drm_crtc_state *cs = drm_atomic_get_new_crtc_state(conn_state->state, conn_state->crtc);
		if (cs)
			cs->connector_mask &= ~drm_connector_mask(connector);
	}
	if (crtc) {
		struct drm_crtc_state *cs = drm_atomic_get_crtc_state(conn_state->state, crtc);
		if (IS_ERR(cs))
			return (int)PTR_ERR(cs);
		cs->connector_mask |= drm_connector_mask(connector);
	}
	// The connector's CRTC is assigned only after the new CRTC state was obtained, so if that
	// fails conn_state->crtc still names the old CRTC.
	conn_state->crtc = crtc;
	return 0;
}

int drm_atomic_add_affected_connectors(struct drm_atomic_state *state, struct drm_crtc *crtc)
{
	struct drm_crtc_state *cs = drm_atomic_get_crtc_state(state, crtc);
	if (IS_ERR(cs))
		return (int)PTR_ERR(cs);
	// Adds every connector whose committed state currently drives this CRTC, so the update can see
	// them stay or leave.
	for (drm_connector *connector : vesk::drm::state(state->dev).connectors) {
		if (!connector->state || connector->state->crtc != crtc)
			continue;
		struct drm_connector_state *s = drm_atomic_get_connector_state(state, connector);
		if (IS_ERR(s))
			return (int)PTR_ERR(s);
	}
	return 0;
}

int drm_atomic_add_affected_planes(struct drm_atomic_state *state, struct drm_crtc *crtc)
{
	// Requires the CRTC to be in the update already, because old is used without a null check. Its
	// plane_mask lists the planes shown now.
	struct drm_crtc_state *old = drm_atomic_get_old_crtc_state(state, crtc);
	for (drm_plane *plane : vesk::drm::state(state->dev).planes) {
		if (!(old->plane_mask & drm_plane_mask(plane)))
			continue;
		struct drm_plane_state *s = drm_atomic_get_plane_state(state, plane);
		if (IS_ERR(s))
			return (int)PTR_ERR(s);
	}
	return 0;
}

namespace {

int plane_check(struct drm_plane_state *old_plane_state, struct drm_plane_state *new_plane_state)
{
	struct drm_plane *plane = new_plane_state->plane;
	struct drm_crtc *crtc = new_plane_state->crtc;
	struct drm_framebuffer *fb = new_plane_state->fb;
	struct drm_device *dev = plane->dev;
	(void)old_plane_state;

	if (crtc && !fb) {
		drm_dbg_atomic(dev, "[PLANE:%d:%s] CRTC set but no FB\n", plane->base.id, plane->name);
		return -EINVAL;
	}
	if (fb && !crtc) {
		drm_dbg_atomic(dev, "[PLANE:%d:%s] FB set but no CRTC\n", plane->base.id, plane->name);
		return -EINVAL;
	}
	if (!crtc)
		return 0;
	if (!(plane->possible_crtcs & drm_crtc_mask(crtc))) {
		drm_dbg_atomic(dev, "Invalid [CRTC:%d:%s] for [PLANE:%d:%s]\n", crtc->base.id, crtc->name,
			       plane->base.id, plane->name);
		return -EINVAL;
	}
	if (!drm_plane_has_format(plane, fb->format->format, fb->modifier)) {
		drm_dbg_atomic(dev, "[PLANE:%d:%s] invalid pixel format\n", plane->base.id, plane->name);
		return -EINVAL;
	}
	/* Give drivers some help against integer overflows. */
	if (new_plane_state->crtc_w > INT_MAX || new_plane_state->crtc_x > INT_MAX - (int32_t)new_plane_state->crtc_w ||
	    new_plane_state->crtc_h > INT_MAX || new_plane_state->crtc_y > INT_MAX - (int32_t)new_plane_state->crtc_h) {
		drm_dbg_atomic(dev, "[PLANE:%d:%s] invalid CRTC coordinates\n", plane->base.id, plane->name);
		return -ERANGE;
	}
	// Source coordinates are 16.16 fixed point. For a 100-pixel-wide FB, fb_w is 100 << 16; src_w
	// = 50 << 16 with src_x = 60 << 16 overruns it and fails with -ENOSPC.
	u64 fb_w = (u64)fb->width << 16, fb_h = (u64)fb->height << 16;
	if (new_plane_state->src_w > fb_w || new_plane_state->src_x > fb_w - new_plane_state->src_w ||
	    new_plane_state->src_h > fb_h || new_plane_state->src_y > fb_h - new_plane_state->src_h) {
		drm_dbg_atomic(dev, "[PLANE:%d:%s] invalid source coordinates\n", plane->base.id, plane->name);
		return -ENOSPC;
	}
	return 0;
}

int crtc_check(struct drm_crtc_state *old_crtc_state, struct drm_crtc_state *new_crtc_state)
{
	struct drm_crtc *crtc = new_crtc_state->crtc;
	// active requires enable, and enable must come with a mode blob and vice versa, so the two
	// always agree.
	if (new_crtc_state->active && !new_crtc_state->enable) {
		drm_dbg_atomic(crtc->dev, "[CRTC:%d:%s] active without enabled\n", crtc->base.id, crtc->name);
		return -EINVAL;
	}
	if (new_crtc_state->enable && !new_crtc_state->mode_blob) {
		drm_dbg_atomic(crtc->dev, "[CRTC:%d:%s] enabled without mode blob\n", crtc->base.id, crtc->name);
		return -EINVAL;
	}
	if (!new_crtc_state->enable && new_crtc_state->mode_blob) {
		drm_dbg_atomic(crtc->dev, "[CRTC:%d:%s] disabled with mode blob\n", crtc->base.id, crtc->name);
		return -EINVAL;
	}
	/* An event needs a CRTC that is or will be running to signal it. */
	if (new_crtc_state->event && !new_crtc_state->active && !old_crtc_state->active) {
		drm_dbg_atomic(crtc->dev, "[CRTC:%d:%s] requesting event but off\n", crtc->base.id, crtc->name);
		return -EINVAL;
	}
	return 0;
}

} // namespace

int drm_atomic_check_only(struct drm_atomic_state *state)
{
	struct drm_device *dev = state->dev;
	struct drm_mode_config *config = &dev->mode_config;
	struct drm_plane *plane;
	struct drm_plane_state *old_plane_state, *new_plane_state;
	struct drm_crtc *crtc;
	struct drm_crtc_state *old_crtc_state, *new_crtc_state;
	int i, ret;

	// Core plane checks run first, then core CRTC checks, then the driver's check. The modeset
	// gate comes last, so it also sees flags the driver check sets.
	for_each_oldnew_plane_in_state(state, plane, old_plane_state, new_plane_state, i) {
		ret = plane_check(old_plane_state, new_plane_state);
		if (ret)
			return ret;
	}
	for_each_oldnew_crtc_in_state(state, crtc, old_crtc_state, new_crtc_state, i) {
		ret = crtc_check(old_crtc_state, new_crtc_state);
		if (ret)
			return ret;
	}
	if (config->funcs && config->funcs->atomic_check) {
		ret = config->funcs->atomic_check(dev, state);
		if (ret) {
			drm_dbg_atomic(dev, "atomic driver check for %p failed: %d\n", (void *)state, ret);
			return ret;
		}
	}
	// When modesets are not allowed, any CRTC that would need one fails the whole check.
	if (!state->allow_modeset) {
		for_each_new_crtc_in_state(state, crtc, new_crtc_state, i) {
			if (drm_atomic_crtc_needs_modeset(new_crtc_state)) {
				drm_dbg_atomic(dev, "[CRTC:%d:%s] requires full modeset\n", crtc->base.id, crtc->name);
				return -EINVAL;
			}
		}
	}
	return 0;
}

int drm_atomic_commit(struct drm_atomic_state *state)
{
	int ret = drm_atomic_check_only(state);
	if (ret)
		return ret;
	// Assumes mode_config.funcs and atomic_commit are set. The blocking and nonblocking entry
	// points differ only in the last argument.
	return state->dev->mode_config.funcs->atomic_commit(state->dev, state, false);
}

int drm_atomic_nonblocking_commit(struct drm_atomic_state *state)
{
	int ret = drm_atomic_check_only(state);
	if (ret)
		return ret;
	return state->dev->mode_config.funcs->atomic_commit(state->dev, state, true);
}
