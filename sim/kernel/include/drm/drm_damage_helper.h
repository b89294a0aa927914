/*
 * Declares an iterator over a plane's damage clips, cut to its source rectangle, plus helpers that
 * merge clips into one rectangle or check damage during atomic checks.
 */
#pragma once
#include <drm/drm_atomic_helper.h>
#include <drm/drm_plane.h>
#include <drm/drm_rect.h>

/* Walks a plane's damage clips, clipped to its source, in framebuffer pixels. */
struct drm_atomic_helper_damage_iter {
	struct drm_rect plane_src;
	const struct drm_mode_rect *clips;
	u32 num_clips;
	u32 curr_clip;
	bool full_update;
};

void drm_atomic_helper_damage_iter_init(struct drm_atomic_helper_damage_iter *iter,
					const struct drm_plane_state *old_state,
					const struct drm_plane_state *new_state);
bool drm_atomic_helper_damage_iter_next(struct drm_atomic_helper_damage_iter *iter,
					struct drm_rect *rect);
bool drm_atomic_helper_damage_merged(const struct drm_plane_state *old_state,
				     struct drm_plane_state *state, struct drm_rect *rect);
void drm_atomic_helper_check_plane_damage(struct drm_atomic_state *state,
					  struct drm_plane_state *plane_state);

/* Call drm_atomic_helper_damage_iter_init first; each pass then yields the next clipped rectangle. */
#define drm_atomic_for_each_plane_damage(iter, rect) while (drm_atomic_helper_damage_iter_next(iter, rect))
