// The atomic helper's commit: disables, then plane updates, then enables,
// with an event for every commit on an active CRTC and a wait for the
// next vblank once the hardware took the update.
#include <drm/drm_atomic.h>
#include <drm/drm_atomic_helper.h>
#include <drm/drm_bridge.h>
#include <drm/drm_device.h>
#include <drm/drm_print.h>
#include <drm/drm_vblank.h>
#include <linux/jiffies.h>
#include <linux/slab.h>

#include "drm_internal.h"

using namespace vesk::drm;

namespace {

constexpr unsigned commit_timeout_ms = 10000;

// Completion-release callback for the events that drm_atomic_helper_setup_commit wires to a
// commit. It recovers the drm_crtc_commit from its embedded flip_done member and drops the
// reference that setup_commit took on the event's behalf.
void release_crtc_commit(struct completion *completion)
{
	struct drm_crtc_commit *commit = container_of(completion, struct drm_crtc_commit, flip_done);
	drm_crtc_commit_put(commit);
}

// Returns a zeroed commit that already holds one reference, owned by the caller. setup_commit
// stores that reference in state->crtcs[i].commit. All three completions start unsignalled.
// Returns nullptr if the allocation fails.
struct drm_crtc_commit *new_commit(struct drm_crtc *crtc)
{
	auto *commit = (struct drm_crtc_commit *)kzalloc(sizeof(struct drm_crtc_commit), GFP_KERNEL);
	if (!commit)
		return nullptr;
	init_completion(&commit->flip_done);
	init_completion(&commit->hw_done);
	init_completion(&commit->cleanup_done);
	commit->crtc = crtc;
	commit->ref = 1;
	return commit;
}

void commit_work(struct work_struct *work);

// Makes commits on one CRTC reach the hardware in order. For each CRTC whose commit has a
// predecessor, it waits first for the predecessor's hw_done and then for its flip_done. Each wait
// gives up after commit_timeout_ms (10000 ms, converted to jiffies). A timeout only logs an error,
// and the commit carries on.
void wait_for_dependencies(struct drm_atomic_state *state)
{
	struct drm_crtc *crtc;
	struct drm_crtc_state *new_crtc_state;
	int i;
	for_each_new_crtc_in_state(state, crtc, new_crtc_state, i) {
		struct drm_crtc_commit *commit = state->crtcs[i].commit;
		struct drm_crtc_commit *prev = commit ? commit->prev : nullptr;
		if (!prev)
			continue;
		if (!wait_for_completion_timeout(&prev->hw_done, msecs_to_jiffies(commit_timeout_ms)))
			drm_err(crtc->dev, "[CRTC:%d:%s] hw_done timed out\n", crtc->base.id, crtc->name);
		if (!wait_for_completion_timeout(&prev->flip_done, msecs_to_jiffies(commit_timeout_ms)))
			drm_err(crtc->dev, "[CRTC:%d:%s] flip_done timed out\n", crtc->base.id, crtc->name);
		// Clearing prev before the put means the reference taken in setup_commit is dropped
		// exactly once.
		commit->prev = nullptr;
		drm_crtc_commit_put(prev);
	}
}

// Runs the hardware part of a commit, after swap_state. A blocking commit calls it directly and a
// nonblocking one reaches it through commit_work. It uses the driver's atomic_commit_tail hook
// when there is one, otherwise the default tail. It then releases cleanup_done waiters and drops
// the state reference taken in drm_atomic_helper_commit.
void commit_tail(struct drm_atomic_state *state)
{
	struct drm_device *dev = state->dev;
	const struct drm_mode_config_helper_funcs *funcs = dev->mode_config.helper_private;
	wait_for_dependencies(state);
	if (funcs && funcs->atomic_commit_tail)
		funcs->atomic_commit_tail(state);
	else
		drm_atomic_helper_commit_tail(state);
	// This walks every CRTC slot of the device, not only the CRTCs in the state. Slots without a
	// commit are skipped.
	for (int i = 0; i < dev->mode_config.num_crtc; i++)
		if (state->crtcs[i].commit)
			complete_all(&state->crtcs[i].commit->cleanup_done);
	drm_atomic_state_put(state);
}

void commit_work(struct work_struct *work)
{
	commit_tail(container_of(work, struct drm_atomic_state, commit_work));
}

/* Bridges from the encoder's side towards the output. */
std::vector<drm_bridge *> chain_of(struct drm_encoder *encoder)
{
	// The list comes back empty for a null encoder or an encoder without bridges. Copying the
	// singly linked chain_next list into a vector lets callers also walk it from the output back
	// to the encoder.
	std::vector<drm_bridge *> out;
	for (struct drm_bridge *b = encoder ? encoder->bridge_chain : nullptr; b; b = b->chain_next)
		out.push_back(b);
	return out;
}

// Each of the four bridge wrappers prefers the atomic hook over the plain one. A bridge that has
// neither is silently skipped.
void bridge_disable(struct drm_bridge *b, struct drm_atomic_state *state)
{
	if (b->funcs->atomic_disable)
		b->funcs->atomic_disable(b, state);
	else if (b->funcs->disable)
		b->funcs->disable(b);
}

void bridge_post_disable(struct drm_bridge *b, struct drm_atomic_state *state)
{
	if (b->funcs->atomic_post_disable)
		b->funcs->atomic_post_disable(b, state);
	else if (b->funcs->post_disable)
		b->funcs->post_disable(b);
}

void bridge_pre_enable(struct drm_bridge *b, struct drm_atomic_state *state)
{
	if (b->funcs->atomic_pre_enable)
		b->funcs->atomic_pre_enable(b, state);
	else if (b->funcs->pre_enable)
		b->funcs->pre_enable(b);
}

void bridge_enable(struct drm_bridge *b, struct drm_atomic_state *state)
{
	if (b->funcs->atomic_enable)
		b->funcs->atomic_enable(b, state);
	else if (b->funcs->enable)
		b->funcs->enable(b);
}

// Returns true only if the CRTC was active and now either is missing from the new state, needs a
// full modeset, or goes inactive. Examples: active to active without a modeset gives false; active
// to inactive gives true; inactive to anything gives false.
bool crtc_needs_disable(struct drm_crtc_state *old_state, struct drm_crtc_state *new_state)
{
	if (!new_state)
		return old_state->active;
	return old_state->active && (drm_atomic_crtc_needs_modeset(new_state) || !new_state->active);
}

// Mirrors the committed atomic state into the legacy fields connector->encoder, encoder->crtc,
// connector->dpms, crtc->enabled and crtc->mode. It runs after swap_state, so crtc->state here is
// already the new state.
void update_legacy_modeset_state(struct drm_device *dev, struct drm_atomic_state *state)
{
	struct drm_connector *connector;
	struct drm_connector_state *old_conn_state, *new_conn_state;
	struct drm_crtc *crtc;
	struct drm_crtc_state *new_crtc_state;
	int i;

	for_each_oldnew_connector_in_state(state, connector, old_conn_state, new_conn_state, i) {
		// Every connector in the state is first unlinked from its encoder. The second loop relinks
		// it only if it has both a CRTC and a best_encoder, so a connector that lost its CRTC ends
		// with a null encoder.
		if (connector->encoder) {
			connector->encoder->crtc = nullptr;
			connector->encoder = nullptr;
		}
		crtc = new_conn_state->crtc;
		// dpms changes only when the connector leaves a CRTC or its CRTC goes through a modeset.
		// It becomes ON if that CRTC is active, and OFF otherwise, including when there is no
		// CRTC.
		if ((!crtc && old_conn_state->crtc) || (crtc && drm_atomic_crtc_needs_modeset(crtc->state))) {
			int mode = DRM_MODE_DPMS_OFF;
			if (crtc && crtc->state->active)
				mode = DRM_MODE_DPMS_ON;
			connector->dpms = mode;
		}
	}
	for_each_new_connector_in_state(state, connector, new_conn_state, i) {
		if (!new_conn_state->crtc || !new_conn_state->best_encoder)
			continue;
		connector->encoder = new_conn_state->best_encoder;
		connector->encoder->crtc = new_conn_state->crtc;
	}
	for_each_new_crtc_in_state(state, crtc, new_crtc_state, i) {
		crtc->enabled = new_crtc_state->enable;
		// A disabled CRTC keeps its previous mode in crtc->mode; only enabled ones get the new
		// mode copied.
		if (new_crtc_state->enable)
			drm_mode_copy(&crtc->mode, &new_crtc_state->mode);
	}
	(void)dev;
}

} // namespace

// Creates one commit per CRTC in the state and chains it to the CRTC's latest swapped commit
// (st.commits) as prev, taking an extra reference on that commit. A CRTC that stays off, or a
// legacy cursor update, gets flip_done signalled at once. Any other CRTC gets an event whose
// completion is the commit's flip_done.
int drm_atomic_helper_setup_commit(struct drm_atomic_state *state, bool nonblock)
{
	struct drm_crtc *crtc;
	struct drm_crtc_state *old_crtc_state, *new_crtc_state;
	int i;
	DeviceState &st = vesk::drm::state(state->dev);

	for_each_oldnew_crtc_in_state(state, crtc, old_crtc_state, new_crtc_state, i) {
		struct drm_crtc_commit *prev = st.commits[drm_crtc_index(crtc)];
		// Only a nonblocking commit is refused while the previous flip is pending. A blocking
		// commit waits for it later, in wait_for_dependencies.
		if (prev && !completion_done(&prev->flip_done) && nonblock) {
			drm_dbg_atomic(state->dev, "[CRTC:%d:%s] busy with a previous commit\n", crtc->base.id, crtc->name);
			return -EBUSY;
		}
		struct drm_crtc_commit *commit = new_commit(crtc);
		if (!commit)
			return -ENOMEM;
		state->crtcs[i].commit = commit;
		if (prev)
			commit->prev = drm_crtc_commit_get(prev);

		/* Nothing signals a CRTC that stays off: done right away. */
		if (!old_crtc_state->active && !new_crtc_state->active) {
			complete_all(&commit->flip_done);
			continue;
		}
		// Cursor updates never wait for a flip. drm_atomic_helper_wait_for_vblanks also returns
		// early for them.
		if (state->legacy_cursor_update) {
			complete_all(&commit->flip_done);
			continue;
		}
		// When userspace asked for no event, one is allocated here and recorded in commit->event.
		// This gives flip_done an event that can signal it.
		if (!new_crtc_state->event) {
			commit->event = (struct drm_pending_vblank_event *)kzalloc(
				sizeof(struct drm_pending_vblank_event), GFP_KERNEL);
			if (!commit->event)
				return -ENOMEM;
			new_crtc_state->event = commit->event;
		}
		// When the event is released, release_crtc_commit drops the reference taken on the next
		// line. That reference keeps the commit alive for as long as the event points at it.
		new_crtc_state->event->base.completion = &commit->flip_done;
		new_crtc_state->event->base.completion_release = release_crtc_commit;
		drm_crtc_commit_get(commit);
	}
	return 0;
}

// Works in two passes over the state's planes: first prepare_fb on each, then begin_fb_access on
// each. If a hook fails, cleanup_fb runs for the planes that come before the failing index i. For
// example, with planes 0, 1 and 2, a failure on plane 2 cleans up planes 0 and 1. The failing
// hook's error is returned.
int drm_atomic_helper_prepare_planes(struct drm_device *dev, struct drm_atomic_state *state)
{
	struct drm_plane *plane;
	struct drm_plane_state *new_plane_state;
	int i, j, ret;
	for_each_new_plane_in_state(state, plane, new_plane_state, i) {
		const struct drm_plane_helper_funcs *funcs = plane->helper_private;
		if (funcs && funcs->prepare_fb) {
			ret = funcs->prepare_fb(plane, new_plane_state);
			if (ret)
				goto fail;
		}
	}
	for_each_new_plane_in_state(state, plane, new_plane_state, i) {
		const struct drm_plane_helper_funcs *funcs = plane->helper_private;
		if (funcs && funcs->begin_fb_access) {
			ret = funcs->begin_fb_access(plane, new_plane_state);
			if (ret)
				goto fail;
		}
	}
	return 0;
fail:
	for_each_new_plane_in_state(state, plane, new_plane_state, j) {
		if (j >= i)
			break;
		const struct drm_plane_helper_funcs *funcs = plane->helper_private;
		if (funcs && funcs->cleanup_fb)
			funcs->cleanup_fb(plane, new_plane_state);
	}
	(void)dev;
	return ret;
}

// For each connector, CRTC and plane, the atomic state takes the old object state (with its back
// pointer set) and the object takes the new one (with its back pointer cleared). For each CRTC,
// this commit replaces the latest one in st.commits, which the next setup_commit reads as prev.
// The second parameter is ignored and the result is always 0.
int drm_atomic_helper_swap_state(struct drm_atomic_state *state, bool)
{
	struct drm_device *dev = state->dev;
	DeviceState &st = vesk::drm::state(dev);
	struct drm_connector *connector;
	struct drm_connector_state *old_conn_state, *new_conn_state;
	struct drm_crtc *crtc;
	struct drm_crtc_state *old_crtc_state, *new_crtc_state;
	struct drm_plane *plane;
	struct drm_plane_state *old_plane_state, *new_plane_state;
	int i;

	for_each_oldnew_connector_in_state(state, connector, old_conn_state, new_conn_state, i) {
		old_conn_state->state = state;
		new_conn_state->state = nullptr;
		state->connectors[i].state = old_conn_state;
		connector->state = new_conn_state;
	}
	for_each_oldnew_crtc_in_state(state, crtc, old_crtc_state, new_crtc_state, i) {
		old_crtc_state->state = state;
		new_crtc_state->state = nullptr;
		state->crtcs[i].state = old_crtc_state;
		crtc->state = new_crtc_state;
		// Taking a reference to the slot makes the assignment below update st.commits itself. The
		// put releases the previous latest commit.
		struct drm_crtc_commit *&latest = st.commits[drm_crtc_index(crtc)];
		if (latest)
			drm_crtc_commit_put(latest);
		latest = drm_crtc_commit_get(state->crtcs[i].commit);
	}
	for_each_oldnew_plane_in_state(state, plane, old_plane_state, new_plane_state, i) {
		old_plane_state->state = state;
		new_plane_state->state = nullptr;
		state->planes[i].state = old_plane_state;
		plane->state = new_plane_state;
		// Keeps the legacy plane->crtc and plane->fb in step with the newly installed plane state.
		plane->crtc = new_plane_state->crtc;
		plane->fb = new_plane_state->fb;
	}
	return 0;
}

// The order is setup_commit, INIT_WORK, prepare_planes, swap_state, then an extra state reference
// that commit_tail drops at its end. Failures before swap_state return their error without
// touching the hardware. A nonblocking commit returns 0 as soon as its work is queued on
// system_unbound_wq.
int drm_atomic_helper_commit(struct drm_device *dev, struct drm_atomic_state *state, bool nonblock)
{
	int ret = drm_atomic_helper_setup_commit(state, nonblock);
	if (ret)
		return ret;
	INIT_WORK(&state->commit_work, commit_work);
	ret = drm_atomic_helper_prepare_planes(dev, state);
	if (ret)
		return ret;
	drm_atomic_helper_swap_state(state, true);
	drm_atomic_state_get(state);
	if (nonblock)
		queue_work(system_unbound_wq, &state->commit_work);
	else
		commit_tail(state);
	return 0;
}

// Default tail. Disables run before plane updates, and flags 0 means planes on inactive CRTCs are
// included. Enables come next, then immediate events for no_vblank CRTCs and hw_done. After the
// vblank wait, old framebuffers are cleaned up.
void drm_atomic_helper_commit_tail(struct drm_atomic_state *state)
{
	struct drm_device *dev = state->dev;
	drm_atomic_helper_commit_modeset_disables(dev, state);
	drm_atomic_helper_commit_planes(dev, state, 0);
	drm_atomic_helper_commit_modeset_enables(dev, state);
	drm_atomic_helper_fake_vblank(state);
	drm_atomic_helper_commit_hw_done(state);
	drm_atomic_helper_wait_for_vblanks(dev, state);
	drm_atomic_helper_cleanup_planes(dev, state);
}

/*
 * Output side first on the way down: bridges disable from the output back
 * to the encoder, then the encoder and the CRTC, then the bridges'
 * post_disable from the encoder outwards.
 */
void drm_atomic_helper_commit_modeset_disables(struct drm_device *dev, struct drm_atomic_state *state)
{
	struct drm_connector *connector;
	struct drm_connector_state *old_conn_state, *new_conn_state;
	struct drm_crtc *crtc;
	struct drm_crtc_state *old_crtc_state, *new_crtc_state;
	int i;

	// First pass. For each connector whose old CRTC must turn off, bridges are disabled from the
	// output back to the encoder, and then the encoder is disabled. Connectors without an old CRTC
	// or old encoder are skipped.
	for_each_oldnew_connector_in_state(state, connector, old_conn_state, new_conn_state, i) {
		if (!old_conn_state->crtc)
			continue;
		old_crtc_state = drm_atomic_get_old_crtc_state(state, old_conn_state->crtc);
		new_crtc_state = drm_atomic_get_new_crtc_state(state, old_conn_state->crtc);
		if (!crtc_needs_disable(old_crtc_state, new_crtc_state))
			continue;
		struct drm_encoder *encoder = old_conn_state->best_encoder;
		if (!encoder)
			continue;
		auto chain = chain_of(encoder);
		for (auto it = chain.rbegin(); it != chain.rend(); ++it)
			bridge_disable(*it, state);
		const struct drm_encoder_helper_funcs *ef = encoder->helper_private;
		if (ef && ef->atomic_disable)
			ef->atomic_disable(encoder, state);
	}

	for_each_oldnew_crtc_in_state(state, crtc, old_crtc_state, new_crtc_state, i) {
		if (!crtc_needs_disable(old_crtc_state, new_crtc_state))
			continue;
		const struct drm_crtc_helper_funcs *funcs = crtc->helper_private;
		if (funcs && funcs->atomic_disable)
			funcs->atomic_disable(crtc, state);
		// Once the CRTC is off, drm_crtc_vblank_get is expected to fail with -EINVAL, because the
		// driver turned vblanks off. Any other result draws a warning. If the get succeeded with
		// 0, the put releases the reference it just took.
		if (!drm_dev_has_vblank(dev))
			continue;
		int ret = drm_crtc_vblank_get(crtc);
		if (ret != -EINVAL) {
			drm_warn(dev, "driver forgot to call drm_crtc_vblank_off()\n");
			WARN_ON(ret != -EINVAL);
		}
		if (ret == 0)
			drm_crtc_vblank_put(crtc);
	}

	// Third pass, after the CRTCs are off: post_disable runs on the bridges in chain order, from
	// the encoder outwards.
	for_each_oldnew_connector_in_state(state, connector, old_conn_state, new_conn_state, i) {
		if (!old_conn_state->crtc)
			continue;
		old_crtc_state = drm_atomic_get_old_crtc_state(state, old_conn_state->crtc);
		new_crtc_state = drm_atomic_get_new_crtc_state(state, old_conn_state->crtc);
		if (!crtc_needs_disable(old_crtc_state, new_crtc_state) || !old_conn_state->best_encoder)
			continue;
		for (struct drm_bridge *b : chain_of(old_conn_state->best_encoder))
			bridge_post_disable(b, state);
	}

	// Legacy fields are updated between the disables and the enables, so they already describe the
	// new configuration.
	update_legacy_modeset_state(dev, state);
}

/*
 * And the reverse on the way up: bridges pre_enable from the output back to
 * the encoder, then the CRTC and encoder, then the bridges enable outwards.
 */
void drm_atomic_helper_commit_modeset_enables(struct drm_device *dev, struct drm_atomic_state *state)
{
	struct drm_connector *connector;
	struct drm_connector_state *new_conn_state;
	struct drm_crtc *crtc;
	struct drm_crtc_state *old_crtc_state, *new_crtc_state;
	int i;
	(void)dev;

	// True only for a CRTC present in the new state, active, and needing a full modeset. A CRTC
	// that is absent from the state, or only changing planes, is not re-enabled.
	auto enabling = [&](struct drm_crtc *c) {
		struct drm_crtc_state *s = drm_atomic_get_new_crtc_state(state, c);
		return s && s->active && drm_atomic_crtc_needs_modeset(s);
	};

	// pre_enable runs on each bridge, from the output back to the encoder, before any CRTC is
	// enabled.
	for_each_new_connector_in_state(state, connector, new_conn_state, i) {
		if (!new_conn_state->crtc || !new_conn_state->best_encoder || !enabling(new_conn_state->crtc))
			continue;
		auto chain = chain_of(new_conn_state->best_encoder);
		for (auto it = chain.rbegin(); it != chain.rend(); ++it)
			bridge_pre_enable(*it, state);
	}

	for_each_oldnew_crtc_in_state(state, crtc, old_crtc_state, new_crtc_state, i) {
		if (!enabling(crtc))
			continue;
		const struct drm_crtc_helper_funcs *funcs = crtc->helper_private;
		if (funcs && funcs->atomic_enable)
			funcs->atomic_enable(crtc, state);
	}

	// After the CRTCs are on, the encoder is enabled, then the bridges from the encoder outwards.
	for_each_new_connector_in_state(state, connector, new_conn_state, i) {
		if (!new_conn_state->crtc || !new_conn_state->best_encoder || !enabling(new_conn_state->crtc))
			continue;
		struct drm_encoder *encoder = new_conn_state->best_encoder;
		const struct drm_encoder_helper_funcs *ef = encoder->helper_private;
		if (ef && ef->atomic_enable)
			ef->atomic_enable(encoder, state);
		for (struct drm_bridge *b : chain_of(encoder))
			bridge_enable(b, state);
	}
}

// Three phases: atomic_begin on each CRTC, then a disable or update per plane, then atomic_flush
// on each CRTC. DRM_PLANE_COMMIT_ACTIVE_ONLY skips inactive CRTCs and planes that do not touch an
// active CRTC. DRM_PLANE_COMMIT_NO_DISABLE_AFTER_MODESET skips atomic_disable for planes whose old
// CRTC went through a modeset.
void drm_atomic_helper_commit_planes(struct drm_device *dev, struct drm_atomic_state *state, uint32_t flags)
{
	struct drm_crtc *crtc;
	struct drm_crtc_state *old_crtc_state, *new_crtc_state;
	struct drm_plane *plane;
	struct drm_plane_state *old_plane_state, *new_plane_state;
	int i;
	bool active_only = flags & DRM_PLANE_COMMIT_ACTIVE_ONLY;
	bool no_disable = flags & DRM_PLANE_COMMIT_NO_DISABLE_AFTER_MODESET;
	(void)dev;

	for_each_oldnew_crtc_in_state(state, crtc, old_crtc_state, new_crtc_state, i) {
		const struct drm_crtc_helper_funcs *funcs = crtc->helper_private;
		if (!funcs || !funcs->atomic_begin || (active_only && !new_crtc_state->active))
			continue;
		funcs->atomic_begin(crtc, state);
	}
	for_each_oldnew_plane_in_state(state, plane, old_plane_state, new_plane_state, i) {
		const struct drm_plane_helper_funcs *funcs = plane->helper_private;
		if (!funcs)
			continue;
		bool disabling = drm_atomic_plane_disabling(old_plane_state, new_plane_state);
		// With active_only set, a plane is handled only if its new CRTC is active, or it is being
		// disabled from an active old CRTC. After swap_state, crtc->state is the new CRTC state.
		if (active_only) {
			bool new_active = new_plane_state->crtc && new_plane_state->crtc->state->active;
			if (!new_active && !disabling)
				continue;
			if (disabling && !(old_plane_state->crtc && old_plane_state->crtc->state->active))
				continue;
		}
		// A disabling plane without an atomic_disable hook falls through to atomic_update. A plane
		// that has no CRTC and is not being disabled gets no call.
		if (disabling && funcs->atomic_disable) {
			struct drm_crtc_state *cs = old_plane_state->crtc->state;
			if (drm_atomic_crtc_needs_modeset(cs) && no_disable)
				continue;
			funcs->atomic_disable(plane, state);
		} else if (new_plane_state->crtc || disabling) {
			if (funcs->atomic_update)
				funcs->atomic_update(plane, state);
		}
	}
	for_each_oldnew_crtc_in_state(state, crtc, old_crtc_state, new_crtc_state, i) {
		const struct drm_crtc_helper_funcs *funcs = crtc->helper_private;
		if (!funcs || !funcs->atomic_flush || (active_only && !new_crtc_state->active))
			continue;
		funcs->atomic_flush(crtc, state);
	}
}

// CRTCs flagged no_vblank have no vblank to send their event, so it is sent here under event_lock
// and cleared. That keeps drm_atomic_helper_commit_hw_done from finding it still pending.
void drm_atomic_helper_fake_vblank(struct drm_atomic_state *state)
{
	struct drm_crtc *crtc;
	struct drm_crtc_state *new_crtc_state;
	int i;
	for_each_new_crtc_in_state(state, crtc, new_crtc_state, i) {
		if (!new_crtc_state->no_vblank)
			continue;
		unsigned long flags;
		spin_lock_irqsave(&state->dev->event_lock, flags);
		if (new_crtc_state->event) {
			drm_crtc_send_vblank_event(crtc, new_crtc_state->event);
			new_crtc_state->event = nullptr;
		}
		spin_unlock_irqrestore(&state->dev->event_lock, flags);
	}
}

// Signals hw_done on each commit in the state. The next commit on the same CRTC waits on it in
// wait_for_dependencies. An event still present here is logged and warned about, but hw_done is
// still signalled.
void drm_atomic_helper_commit_hw_done(struct drm_atomic_state *state)
{
	struct drm_crtc *crtc;
	struct drm_crtc_state *new_crtc_state;
	int i;
	for_each_new_crtc_in_state(state, crtc, new_crtc_state, i) {
		struct drm_crtc_commit *commit = state->crtcs[i].commit;
		/* The driver must have sent or armed the event by now. */
		if (new_crtc_state->event) {
			drm_err(crtc->dev, "[CRTC:%d:%s] event not consumed by the driver\n", crtc->base.id,
				crtc->name);
			WARN_ON(new_crtc_state->event);
		}
		if (commit)
			complete_all(&commit->hw_done);
	}
}

// Skipped for legacy cursor updates. For each active CRTC whose vblank reference can be taken, it
// records the current vblank count. It then waits up to 100 ms for the count to change, warns on
// timeout, and drops the reference. CRTCs where the get fails are not waited on.
void drm_atomic_helper_wait_for_vblanks(struct drm_device *dev, struct drm_atomic_state *state)
{
	struct drm_crtc *crtc;
	struct drm_crtc_state *old_crtc_state, *new_crtc_state;
	int i;
	u32 crtc_mask = 0;

	if (state->legacy_cursor_update)
		return;
	for_each_oldnew_crtc_in_state(state, crtc, old_crtc_state, new_crtc_state, i) {
		if (!new_crtc_state->active)
			continue;
		if (drm_crtc_vblank_get(crtc) != 0)
			continue;
		crtc_mask |= drm_crtc_mask(crtc);
		state->crtcs[i].last_vblank_count = (unsigned)drm_crtc_vblank_count(crtc);
	}
	for_each_old_crtc_in_state(state, crtc, old_crtc_state, i) {
		if (!(crtc_mask & drm_crtc_mask(crtc)))
			continue;
		long ret = wait_event_timeout(dev->vblank[i].queue,
					      state->crtcs[i].last_vblank_count != (unsigned)drm_crtc_vblank_count(crtc),
					      msecs_to_jiffies(100));
		if (!ret) {
			printk(KERN_WARNING "[CRTC:%d:%s] vblank wait timed out\n", crtc->base.id, crtc->name);
			WARN_ON(!ret);
		}
		drm_crtc_vblank_put(crtc);
	}
}

// Waits up to 10 * HZ jiffies on each commit's flip_done and only logs a timeout. The default tail
// in this file does not call it.
void drm_atomic_helper_wait_for_flip_done(struct drm_device *dev, struct drm_atomic_state *state)
{
	for (int i = 0; i < dev->mode_config.num_crtc; i++) {
		struct drm_crtc_commit *commit = state->crtcs[i].commit;
		struct drm_crtc *crtc = state->crtcs[i].ptr;
		if (!commit)
			continue;
		if (!wait_for_completion_timeout(&commit->flip_done, 10 * HZ))
			drm_err(dev, "[CRTC:%d:%s] flip_done timed out\n", crtc->base.id, crtc->name);
	}
}

// end_fb_access gets the new plane state, pairing with begin_fb_access in prepare_planes.
// cleanup_fb gets the old state, which after swap_state is the one the atomic state holds.
void drm_atomic_helper_cleanup_planes(struct drm_device *dev, struct drm_atomic_state *state)
{
	struct drm_plane *plane;
	struct drm_plane_state *old_plane_state, *new_plane_state;
	int i;
	(void)dev;
	for_each_oldnew_plane_in_state(state, plane, old_plane_state, new_plane_state, i) {
		const struct drm_plane_helper_funcs *funcs = plane->helper_private;
		if (funcs && funcs->end_fb_access)
			funcs->end_fb_access(plane, new_plane_state);
		if (funcs && funcs->cleanup_fb)
			funcs->cleanup_fb(plane, old_plane_state);
	}
}

// Builds a state holding the CRTC and its primary plane, attaches the caller's event and the new
// framebuffer, forbids a modeset, and commits without blocking. An inactive CRTC is refused with
// -EINVAL. The state reference is dropped on every path.
int drm_atomic_helper_page_flip(struct drm_crtc *crtc, struct drm_framebuffer *fb,
				struct drm_pending_vblank_event *event, uint32_t, void *)
{
	struct drm_plane *plane = crtc->primary;
	struct drm_atomic_state *state = drm_atomic_state_alloc(plane->dev);
	if (!state)
		return -ENOMEM;
	int ret;
	struct drm_plane_state *plane_state;
	struct drm_crtc_state *crtc_state = drm_atomic_get_crtc_state(state, crtc);
	if (IS_ERR(crtc_state)) {
		ret = (int)PTR_ERR(crtc_state);
		goto out;
	}
	crtc_state->event = event;
	plane_state = drm_atomic_get_plane_state(state, plane);
	if (IS_ERR(plane_state)) {
		ret = (int)PTR_ERR(plane_state);
		goto out;
	}
	ret = drm_atomic_set_crtc_for_plane(plane_state, crtc);
	if (ret)
		goto out;
	drm_atomic_set_fb_for_plane(plane_state, fb);
	/* A flip never becomes a full modeset. */
	state->allow_modeset = false;
	if (!crtc_state->active) {
		drm_dbg_atomic(crtc->dev, "[CRTC:%d:%s] disabled, rejecting legacy flip\n", crtc->base.id, crtc->name);
		ret = -EINVAL;
		goto out;
	}
	ret = drm_atomic_nonblocking_commit(state);
out:
	if (ret)
		crtc_state = nullptr;
	drm_atomic_state_put(state);
	return ret;
}

// Pulls every CRTC of the device into one state, marks it inactive with no mode, and adds its
// planes and connectors. It then detaches every connector and plane in the state from its CRTC and
// clears plane framebuffers before one blocking commit. The first error ends the build, and the
// state is put on every path.
int drm_atomic_helper_disable_all(struct drm_device *dev, void *)
{
	struct drm_atomic_state *state = drm_atomic_state_alloc(dev);
	if (!state)
		return -ENOMEM;
	int ret = 0;
	for (drm_crtc *crtc : vesk::drm::state(dev).crtcs) {
		struct drm_crtc_state *cs = drm_atomic_get_crtc_state(state, crtc);
		if (IS_ERR(cs)) {
			ret = (int)PTR_ERR(cs);
			goto out;
		}
		cs->active = false;
		ret = drm_atomic_set_mode_prop_for_crtc(cs, nullptr);
		if (ret)
			goto out;
		ret = drm_atomic_add_affected_planes(state, crtc);
		if (ret)
			goto out;
		ret = drm_atomic_add_affected_connectors(state, crtc);
		if (ret)
			goto out;
	}
	for (int i = 0; i < state->num_connector; i++) {
		// Slots with a null ptr are not part of the state and are skipped.
		if (!state->connectors[i].ptr)
			continue;
		ret = drm_atomic_set_crtc_for_connector(state->connectors[i].new_state, nullptr);
		if (ret)
			goto out;
	}
	for (int i = 0; i < dev->mode_config.num_total_plane; i++) {
		if (!state->planes[i].ptr)
			continue;
		ret = drm_atomic_set_crtc_for_plane(state->planes[i].new_state, nullptr);
		if (ret)
			goto out;
		drm_atomic_set_fb_for_plane(state->planes[i].new_state, nullptr);
	}
	ret = drm_atomic_commit(state);
out:
	drm_atomic_state_put(state);
	return ret;
}

// Does nothing for a null device or one without mode_config funcs. disable_all runs under
// mode_config.mutex, and its failure is only logged.
void drm_atomic_helper_shutdown(struct drm_device *dev)
{
	if (!dev || !dev->mode_config.funcs)
		return;
	mutex_lock(&dev->mode_config.mutex);
	int ret = drm_atomic_helper_disable_all(dev, nullptr);
	if (ret)
		drm_err(dev, "Disabling all crtc's during unload failed with %i\n", ret);
	mutex_unlock(&dev->mode_config.mutex);
}

// Commits a one-plane state carrying the CRTC, the framebuffer, the destination rectangle (crtc_*)
// and the source rectangle (src_*). If the plane state cannot be obtained or the CRTC cannot be
// set, the commit is skipped and that error is returned.
int drm_atomic_helper_update_plane(struct drm_plane *plane, struct drm_crtc *crtc, struct drm_framebuffer *fb,
				   int crtc_x, int crtc_y, unsigned int crtc_w, unsigned int crtc_h,
				   uint32_t src_x, uint32_t src_y, uint32_t src_w, uint32_t src_h, void *)
{
	struct drm_atomic_state *state = drm_atomic_state_alloc(plane->dev);
	if (!state)
		return -ENOMEM;
	struct drm_plane_state *ps = drm_atomic_get_plane_state(state, plane);
	int ret = IS_ERR(ps) ? (int)PTR_ERR(ps) : drm_atomic_set_crtc_for_plane(ps, crtc);
	if (!ret) {
		drm_atomic_set_fb_for_plane(ps, fb);
		ps->crtc_x = crtc_x;
		ps->crtc_y = crtc_y;
		ps->crtc_w = crtc_w;
		ps->crtc_h = crtc_h;
		ps->src_x = src_x;
		ps->src_y = src_y;
		ps->src_w = src_w;
		ps->src_h = src_h;
		ret = drm_atomic_commit(state);
	}
	drm_atomic_state_put(state);
	return ret;
}

// Same path as update_plane, but it commits the plane with a null CRTC and a null framebuffer.
int drm_atomic_helper_disable_plane(struct drm_plane *plane, void *)
{
	struct drm_atomic_state *state = drm_atomic_state_alloc(plane->dev);
	if (!state)
		return -ENOMEM;
	struct drm_plane_state *ps = drm_atomic_get_plane_state(state, plane);
	int ret = IS_ERR(ps) ? (int)PTR_ERR(ps) : drm_atomic_set_crtc_for_plane(ps, nullptr);
	if (!ret) {
		drm_atomic_set_fb_for_plane(ps, nullptr);
		ret = drm_atomic_commit(state);
	}
	drm_atomic_state_put(state);
	return ret;
}
