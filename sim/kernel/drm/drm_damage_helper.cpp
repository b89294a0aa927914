// Damage clips: DIRTYFB becomes an atomic commit that names the changed
// rectangles on every plane showing the framebuffer.
#include <drm/drm_atomic.h>
#include <drm/drm_damage_helper.h>
#include <drm/drm_device.h>
#include <drm/drm_framebuffer.h>
#include <drm/drm_plane.h>
#include <drm/drm_print.h>
#include <linux/slab.h>

#include "drm_internal.h"

#include <vector>

void drm_plane_enable_fb_damage_clips(struct drm_plane *plane)
{
	plane->fb_damage_clips_enabled = true;
}

// The count is the blob length divided by the rectangle size, so a 48-byte blob gives 3; with no
// blob it is 0.
unsigned int drm_plane_get_damage_clips_count(const struct drm_plane_state *state)
{
	return state && state->fb_damage_clips ? (unsigned)(state->fb_damage_clips->length / sizeof(struct drm_mode_rect)) : 0;
}

struct drm_mode_rect *drm_plane_get_damage_clips(const struct drm_plane_state *state)
{
	return state && state->fb_damage_clips ? (struct drm_mode_rect *)state->fb_damage_clips->data : nullptr;
}

// Turns the clips into one damage blob, replaces the damage on the new state of every plane
// currently showing fb, and commits. With zero clips, damage stays null and the planes' damage
// blobs are cleared.
int drm_atomic_helper_dirtyfb(struct drm_framebuffer *fb, struct drm_file *, unsigned int flags, unsigned int,
			      struct drm_clip_rect *clips, unsigned int num_clips)
{
	struct drm_device *dev = fb->dev;
	struct drm_property_blob *damage = nullptr;
	int ret = 0;

	if (num_clips) {
		unsigned inc = 1;
		// ANNOTATE_COPY passes clips in pairs and only the first of each pair is used, so 5 clips
		// give 2 rectangles, from entries 0 and 2.
		if (flags & DRM_MODE_FB_DIRTY_ANNOTATE_COPY) {
			inc = 2;
			num_clips /= 2;
		}
		std::vector<struct drm_mode_rect> rects(num_clips);
		for (unsigned i = 0; i < num_clips; i++, clips += inc)
			rects[i] = {clips->x1, clips->y1, clips->x2, clips->y2};
		damage = drm_property_create_blob(dev, rects.size() * sizeof(rects[0]), rects.data());
		if (IS_ERR(damage))
			return (int)PTR_ERR(damage);
	}

	struct drm_atomic_state *state = drm_atomic_state_alloc(dev);
	if (!state) {
		drm_property_blob_put(damage);
		return -ENOMEM;
	}
	// Planes without fb are skipped. If no plane shows fb, the commit carries no planes.
	for (drm_plane *plane : vesk::drm::state(dev).planes) {
		if (!plane->state || plane->state->fb != fb)
			continue;
		struct drm_plane_state *ps = drm_atomic_get_plane_state(state, plane);
		if (IS_ERR(ps)) {
			ret = (int)PTR_ERR(ps);
			goto out;
		}
		drm_property_replace_blob(&ps->fb_damage_clips, damage);
	}
	ret = drm_atomic_commit(state);
out:
	drm_atomic_state_put(state);
	// The local blob reference is dropped on every path; plane states got their own reference
	// through replace_blob.
	drm_property_blob_put(damage);
	return ret;
}

void drm_atomic_helper_check_plane_damage(struct drm_atomic_state *state, struct drm_plane_state *plane_state)
{
	// A modeset drops the damage clips, so damage_iter_init then reports one full-plane update.
	struct drm_crtc_state *cs = plane_state->crtc ? drm_atomic_get_new_crtc_state(state, plane_state->crtc) : nullptr;
	if (cs && drm_atomic_crtc_needs_modeset(cs))
		drm_property_replace_blob(&plane_state->fb_damage_clips, nullptr);
}

// Sets up iteration over state's damage clips. plane_src is the 16.16 source rectangle in whole
// pixels, with x2 and y2 rounded up.
void drm_atomic_helper_damage_iter_init(struct drm_atomic_helper_damage_iter *iter,
					const struct drm_plane_state *old_state,
					const struct drm_plane_state *state)
{
	memset(iter, 0, sizeof(*iter));
	// Planes that are invisible, or lack a CRTC or framebuffer, keep the zeroed iterator and yield
	// no rectangles.
	if (!state || !state->crtc || !state->fb || !state->visible)
		return;
	iter->clips = drm_plane_get_damage_clips(state);
	iter->num_clips = drm_plane_get_damage_clips_count(state);
	iter->plane_src.x1 = state->src.x1 >> 16;
	iter->plane_src.y1 = state->src.y1 >> 16;
	// src.x2 = 0x10008000 gives 4096 plus 1 for the nonzero fraction, so 4097.
	iter->plane_src.x2 = (state->src.x2 >> 16) + !!(state->src.x2 & 0xFFFF);
	iter->plane_src.y2 = (state->src.y2 >> 16) + !!(state->src.y2 & 0xFFFF);
	// Falls back to one full-plane rectangle when there are no clips, damage is ignored, there is
	// no old state, the framebuffer changed, or the source rectangle moved.
	if (!iter->clips || state->ignore_damage_clips || !old_state || old_state->fb != state->fb ||
	    !drm_rect_equals(&state->src, &old_state->src)) {
		iter->clips = nullptr;
		iter->num_clips = 0;
		iter->full_update = true;
	}
}

// A full update yields plane_src once. Otherwise each clip is clipped to plane_src, and clips that
// fall wholly outside are skipped.
bool drm_atomic_helper_damage_iter_next(struct drm_atomic_helper_damage_iter *iter, struct drm_rect *rect)
{
	if (iter->full_update) {
		*rect = iter->plane_src;
		iter->full_update = false;
		return true;
	}
	while (iter->curr_clip < iter->num_clips) {
		const struct drm_mode_rect &c = iter->clips[iter->curr_clip++];
		*rect = {c.x1, c.y1, c.x2, c.y2};
		if (drm_rect_intersect(rect, &iter->plane_src))
			return true;
	}
	return false;
}

// Returns the bounding box of all damage rectangles, or false when there are none; rect is then
// left at INT_MAX,INT_MAX,0,0.
bool drm_atomic_helper_damage_merged(const struct drm_plane_state *old_state, struct drm_plane_state *state,
				     struct drm_rect *rect)
{
	struct drm_atomic_helper_damage_iter iter;
	struct drm_rect clip;
	bool valid = false;
	rect->x1 = INT_MAX;
	rect->y1 = INT_MAX;
	rect->x2 = 0;
	rect->y2 = 0;
	drm_atomic_helper_damage_iter_init(&iter, old_state, state);
	drm_atomic_for_each_plane_damage(&iter, &clip) {
		rect->x1 = min(rect->x1, clip.x1);
		rect->y1 = min(rect->y1, clip.y1);
		rect->x2 = max(rect->x2, clip.x2);
		rect->y2 = max(rect->y2, clip.y2);
		valid = true;
	}
	return valid;
}
