/*
 * Atomic modesetting state: drm_atomic_state holds, for each plane, CRTC and connector it touches,
 * pointers to the old and new state, filled by the drm_atomic_get_*_state calls and then checked
 * or committed. drm_crtc_commit follows one commit on one CRTC through completions, so a later
 * commit can wait for it. Both are counted with plain integers by the inline get and put helpers.
 * The for_each_* macros walk those arrays by index and skip slots whose ptr is null.
 */
#pragma once
#include <drm/drm_crtc.h>
#include <linux/completion.h>
#include <linux/types.h>
#include <linux/workqueue.h>

struct drm_file;

/* Progress of one commit on one CRTC, so later commits can wait for it. */
struct drm_crtc_commit {
	struct drm_crtc *crtc;
	/* Raised by drm_crtc_commit_get and lowered by drm_crtc_commit_put. */
	int ref;
	struct completion flip_done;
	struct completion hw_done;
	struct completion cleanup_done;
	struct drm_pending_vblank_event *event;
	bool abort_completion;
	/* The commit before this one on the same CRTC, held until this one waited for it. */
	struct drm_crtc_commit *prev;
};

/* One plane slot; a null ptr marks the slot unused, and the plane loops skip it. */
struct __drm_planes_state {
	struct drm_plane *ptr;
	struct drm_plane_state *state, *old_state, *new_state;
};

/* One CRTC slot, walked up to mode_config.num_crtc; commit is that CRTC's commit in this state. */
struct __drm_crtcs_state {
	struct drm_crtc *ptr;
	struct drm_crtc_state *state, *old_state, *new_state;
	struct drm_crtc_commit *commit;
	unsigned last_vblank_count;
};

/* One connector slot, walked up to num_connector. */
struct __drm_connnectors_state {
	struct drm_connector *ptr;
	struct drm_connector_state *state, *old_state, *new_state;
};

/* The whole requested update: new states of every object it touches. */
struct drm_atomic_state {
	/* Raised by drm_atomic_state_get; drm_atomic_state_put frees the state when it reaches zero. */
	int ref;
	struct drm_device *dev;
	bool allow_modeset : 1;
	bool legacy_cursor_update : 1;
	bool async_update : 1;
	bool duplicated : 1;
	/* The loops walk planes up to num_total_plane and crtcs up to num_crtc, while connectors have
	   their own count, num_connector. */
	struct __drm_planes_state *planes;
	struct __drm_crtcs_state *crtcs;
	int num_connector;
	struct __drm_connnectors_state *connectors;
	void *acquire_ctx;
	struct drm_crtc_commit *fake_commit;
	struct work_struct commit_work;
};

struct drm_atomic_state *drm_atomic_state_alloc(struct drm_device *dev);
int drm_atomic_state_init(struct drm_device *dev, struct drm_atomic_state *state);
void drm_atomic_state_clear(struct drm_atomic_state *state);
void drm_atomic_state_default_clear(struct drm_atomic_state *state);
void drm_atomic_state_default_release(struct drm_atomic_state *state);
void __drm_atomic_state_free(struct drm_atomic_state *state);
/* Returns the same pointer, so it can be passed on in one expression. */
static inline struct drm_atomic_state *drm_atomic_state_get(struct drm_atomic_state *state)
{
	state->ref++;
	return state;
}
/* After the last put the state is freed and must not be touched. */
static inline void drm_atomic_state_put(struct drm_atomic_state *state)
{
	if (--state->ref == 0)
		__drm_atomic_state_free(state);
}

struct drm_crtc_state *drm_atomic_get_crtc_state(struct drm_atomic_state *state, struct drm_crtc *crtc);
struct drm_plane_state *drm_atomic_get_plane_state(struct drm_atomic_state *state, struct drm_plane *plane);
struct drm_connector_state *drm_atomic_get_connector_state(struct drm_atomic_state *state,
							   struct drm_connector *connector);

struct drm_crtc_state *drm_atomic_get_old_crtc_state(const struct drm_atomic_state *state,
						     struct drm_crtc *crtc);
struct drm_crtc_state *drm_atomic_get_new_crtc_state(const struct drm_atomic_state *state,
						     struct drm_crtc *crtc);
struct drm_plane_state *drm_atomic_get_old_plane_state(const struct drm_atomic_state *state,
						       struct drm_plane *plane);
struct drm_plane_state *drm_atomic_get_new_plane_state(const struct drm_atomic_state *state,
						       struct drm_plane *plane);
struct drm_connector_state *drm_atomic_get_old_connector_state(const struct drm_atomic_state *state,
							       struct drm_connector *connector);
struct drm_connector_state *drm_atomic_get_new_connector_state(const struct drm_atomic_state *state,
							       struct drm_connector *connector);

int drm_atomic_set_mode_for_crtc(struct drm_crtc_state *state, const struct drm_display_mode *mode);
int drm_atomic_set_mode_prop_for_crtc(struct drm_crtc_state *state, struct drm_property_blob *blob);
int drm_atomic_set_crtc_for_plane(struct drm_plane_state *plane_state, struct drm_crtc *crtc);
void drm_atomic_set_fb_for_plane(struct drm_plane_state *plane_state, struct drm_framebuffer *fb);
int drm_atomic_set_crtc_for_connector(struct drm_connector_state *conn_state, struct drm_crtc *crtc);
int drm_atomic_add_affected_connectors(struct drm_atomic_state *state, struct drm_crtc *crtc);
int drm_atomic_add_affected_planes(struct drm_atomic_state *state, struct drm_crtc *crtc);

int drm_atomic_check_only(struct drm_atomic_state *state);
int drm_atomic_commit(struct drm_atomic_state *state);
int drm_atomic_nonblocking_commit(struct drm_atomic_state *state);

/* Any of the three changes forces a modeset, e.g. a change of active alone gives true. */
static inline bool drm_atomic_crtc_needs_modeset(const struct drm_crtc_state *state)
{
	return state->mode_changed || state->active_changed || state->connectors_changed;
}
/* Returns only the active flag. */
static inline bool drm_atomic_crtc_effectively_active(const struct drm_crtc_state *state)
{
	return state->active;
}
/* True only when the plane had a CRTC and the new state has none. */
static inline bool drm_atomic_plane_disabling(struct drm_plane_state *old_plane_state,
					      struct drm_plane_state *new_plane_state)
{
	return old_plane_state->crtc && !new_plane_state->crtc;
}

void drm_crtc_commit_put(struct drm_crtc_commit *commit);
/* Returns the same pointer for chaining; it is balanced by drm_crtc_commit_put. */
static inline struct drm_crtc_commit *drm_crtc_commit_get(struct drm_crtc_commit *commit)
{
	commit->ref++;
	return commit;
}

/* Each slot runs through an if/else-if pair, so the caller's body becomes the else-if branch and
   break and continue act on the for loop. An empty slot takes the first, empty branch. The comma
   chain assigns the variables and ends in 1, so every used slot runs the body, and the (void)
   casts keep unused variables from warning. With num_crtc 3 and slot 1 empty, the body runs for
   slots 0 and 2. */
#define for_each_oldnew_crtc_in_state(__state, crtc, old_crtc_state, new_crtc_state, __i)       \
	for ((__i) = 0; (__i) < (__state)->dev->mode_config.num_crtc; (__i)++)                  \
		if (!(__state)->crtcs[__i].ptr) {                                                \
		} else if (((crtc) = (__state)->crtcs[__i].ptr,                                  \
			    (void)(crtc),                                                        \
			    (old_crtc_state) = (__state)->crtcs[__i].old_state,                  \
			    (void)(old_crtc_state),                                              \
			    (new_crtc_state) = (__state)->crtcs[__i].new_state,                  \
			    (void)(new_crtc_state), 1))
/* The same walk over CRTCs that sets only the old state. */
#define for_each_old_crtc_in_state(__state, crtc, old_crtc_state, __i)                          \
	for ((__i) = 0; (__i) < (__state)->dev->mode_config.num_crtc; (__i)++)                  \
		if (!(__state)->crtcs[__i].ptr) {                                                \
		} else if (((crtc) = (__state)->crtcs[__i].ptr, (void)(crtc),                    \
			    (old_crtc_state) = (__state)->crtcs[__i].old_state, 1))
/* The same walk over CRTCs that sets only the new state. */
#define for_each_new_crtc_in_state(__state, crtc, new_crtc_state, __i)                          \
	for ((__i) = 0; (__i) < (__state)->dev->mode_config.num_crtc; (__i)++)                  \
		if (!(__state)->crtcs[__i].ptr) {                                                \
		} else if (((crtc) = (__state)->crtcs[__i].ptr, (void)(crtc),                    \
			    (new_crtc_state) = (__state)->crtcs[__i].new_state,                  \
			    (void)(new_crtc_state), 1))
/* Plane slots, walked up to mode_config.num_total_plane, in the same if/else-if form. */
#define for_each_oldnew_plane_in_state(__state, plane, old_plane_state, new_plane_state, __i)   \
	for ((__i) = 0; (__i) < (__state)->dev->mode_config.num_total_plane; (__i)++)           \
		if (!(__state)->planes[__i].ptr) {                                               \
		} else if (((plane) = (__state)->planes[__i].ptr, (void)(plane),                 \
			    (old_plane_state) = (__state)->planes[__i].old_state,                \
			    (void)(old_plane_state),                                             \
			    (new_plane_state) = (__state)->planes[__i].new_state,                \
			    (void)(new_plane_state), 1))
/* The plane walk that sets only the new state. */
#define for_each_new_plane_in_state(__state, plane, new_plane_state, __i)                       \
	for ((__i) = 0; (__i) < (__state)->dev->mode_config.num_total_plane; (__i)++)           \
		if (!(__state)->planes[__i].ptr) {                                               \
		} else if (((plane) = (__state)->planes[__i].ptr, (void)(plane),                 \
			    (new_plane_state) = (__state)->planes[__i].new_state,                \
			    (void)(new_plane_state), 1))
/* The plane walk that sets only the old state. */
#define for_each_old_plane_in_state(__state, plane, old_plane_state, __i)                       \
	for ((__i) = 0; (__i) < (__state)->dev->mode_config.num_total_plane; (__i)++)           \
		if (!(__state)->planes[__i].ptr) {                                               \
		} else if (((plane) = (__state)->planes[__i].ptr, (void)(plane),                 \
			    (old_plane_state) = (__state)->planes[__i].old_state, 1))
/* Connector slots, walked up to the state's own num_connector rather than a device count. */
#define for_each_oldnew_connector_in_state(__state, connector, old_connector_state,            \
					   new_connector_state, __i)                           \
	for ((__i) = 0; (__i) < (__state)->num_connector; (__i)++)                              \
		if (!(__state)->connectors[__i].ptr) {                                           \
		} else if (((connector) = (__state)->connectors[__i].ptr, (void)(connector),     \
			    (old_connector_state) = (__state)->connectors[__i].old_state,        \
			    (void)(old_connector_state),                                         \
			    (new_connector_state) = (__state)->connectors[__i].new_state,        \
			    (void)(new_connector_state), 1))
/* The connector walk that sets only the new state. */
#define for_each_new_connector_in_state(__state, connector, new_connector_state, __i)           \
	for ((__i) = 0; (__i) < (__state)->num_connector; (__i)++)                              \
		if (!(__state)->connectors[__i].ptr) {                                           \
		} else if (((connector) = (__state)->connectors[__i].ptr, (void)(connector),     \
			    (new_connector_state) = (__state)->connectors[__i].new_state,        \
			    (void)(new_connector_state), 1))
/* The connector walk that sets only the old state. */
#define for_each_old_connector_in_state(__state, connector, old_connector_state, __i)           \
	for ((__i) = 0; (__i) < (__state)->num_connector; (__i)++)                              \
		if (!(__state)->connectors[__i].ptr) {                                           \
		} else if (((connector) = (__state)->connectors[__i].ptr, (void)(connector),     \
			    (old_connector_state) = (__state)->connectors[__i].old_state, 1))
