// Framebuffers: reference-counted mode objects over GEM buffers; removing
// one still on screen turns its planes (and a primary's CRTC) off.
#include <drm/drm_atomic.h>
#include <drm/drm_device.h>
#include <drm/drm_fb_dma_helper.h>
#include <drm/drm_file.h>
#include <drm/drm_framebuffer.h>
#include <drm/drm_gem.h>
#include <drm/drm_gem_dma_helper.h>
#include <drm/drm_gem_framebuffer_helper.h>
#include <drm/drm_atomic_helper.h>
#include <drm/drm_print.h>
#include <linux/slab.h>

#include "drm_internal.h"

using namespace vesk::drm;

namespace {

// Registered with mode_object_add as the framebuffer's free callback. It hands the whole teardown
// to funcs->destroy, which for GEM-backed framebuffers is drm_gem_fb_destroy and frees the
// structure itself.
void framebuffer_free(struct drm_mode_object *obj)
{
	auto *fb = container_of(obj, struct drm_framebuffer, base);
	fb->funcs->destroy(fb);
}

// Builds one atomic commit that detaches fb from every plane whose current state shows it. A plane
// that is its CRTC's primary also takes that CRTC down: the CRTC goes inactive, loses its mode and
// has its connectors unbound. Nothing is committed when no plane shows fb, and the state is put on
// every path.
int atomic_remove_fb(struct drm_framebuffer *fb)
{
	struct drm_device *dev = fb->dev;
	struct drm_atomic_state *state = drm_atomic_state_alloc(dev);
	if (!state)
		return -ENOMEM;
	int ret = 0;
	bool any = false;
	// Only current plane states are checked; a plane with no state yet can't be showing fb.
	for (drm_plane *plane : vesk::drm::state(dev).planes) {
		if (!plane->state || plane->state->fb != fb)
			continue;
		any = true;
		struct drm_plane_state *ps = drm_atomic_get_plane_state(state, plane);
		if (IS_ERR(ps)) {
			ret = (int)PTR_ERR(ps);
			goto out;
		}
		if (ps->crtc && ps->crtc->primary == plane) {
			struct drm_crtc *crtc = ps->crtc;
			struct drm_crtc_state *cs = drm_atomic_get_crtc_state(state, crtc);
			// Connectors driven by this CRTC must be in the state before the loop below can unbind
			// them.
			ret = drm_atomic_add_affected_connectors(state, crtc);
			if (ret)
				goto out;
			cs->active = false;
			ret = drm_atomic_set_mode_prop_for_crtc(cs, nullptr);
			if (ret)
				goto out;
			// Walks every connector now in the state and unbinds only those that point at this
			// CRTC.
			for (int i = 0; i < state->num_connector; i++) {
				struct drm_connector_state *conn = state->connectors[i].new_state;
				if (conn && conn->crtc == crtc)
					drm_atomic_set_crtc_for_connector(conn, nullptr);
			}
		}
		ret = drm_atomic_set_crtc_for_plane(ps, nullptr);
		if (ret)
			goto out;
		drm_atomic_set_fb_for_plane(ps, nullptr);
	}
	// With no plane using fb, ret stays 0 and no commit is made.
	if (any)
		ret = drm_atomic_commit(state);
out:
	drm_atomic_state_put(state);
	return ret;
}

} // namespace

int drm_framebuffer_init(struct drm_device *dev, struct drm_framebuffer *fb, const struct drm_framebuffer_funcs *funcs)
{
	// The format must be set before registration; create_with_funcs sets it ahead of this call.
	if (WARN_ON(!fb->format))
		return -EINVAL;
	fb->dev = dev;
	fb->funcs = funcs;
	// The mode object gets its id here, and from then on its reference count decides when
	// framebuffer_free runs.
	return mode_object_add(dev, &fb->base, DRM_MODE_OBJECT_FB, framebuffer_free);
}

void drm_framebuffer_cleanup(struct drm_framebuffer *fb)
{
	mode_object_remove(fb->dev, &fb->base);
}

// Does the same removal as drm_framebuffer_cleanup.
void drm_framebuffer_unregister_private(struct drm_framebuffer *fb)
{
	mode_object_remove(fb->dev, &fb->base);
}

struct drm_framebuffer *drm_framebuffer_lookup(struct drm_device *dev, struct drm_file *file_priv, uint32_t id)
{
	struct drm_mode_object *obj = drm_mode_object_find(dev, file_priv, id, DRM_MODE_OBJECT_FB);
	return obj ? container_of(obj, struct drm_framebuffer, base) : nullptr;
}

// Drops the caller's reference, first pulling fb off the screen when anyone else still holds it. A
// failed commit is only logged, and the reference is dropped regardless.
void drm_framebuffer_remove(struct drm_framebuffer *fb)
{
	if (!fb)
		return;
	// A count of one is the caller's own reference, so no plane state can hold fb and no commit is
	// needed.
	if (fb->base.refcount > 1) {
		int ret = atomic_remove_fb(fb);
		if (ret)
			drm_err(fb->dev, "failed to remove fb from active usage: %d\n", ret);
	}
	drm_framebuffer_put(fb);
}

/* GEM-backed framebuffers. */

struct drm_gem_object *drm_gem_fb_get_obj(struct drm_framebuffer *fb, unsigned int plane)
{
	// Planes 4 and above give null rather than reading past the four slots.
	return plane < 4 ? fb->obj[plane] : nullptr;
}

void drm_gem_fb_destroy(struct drm_framebuffer *fb)
{
	// Slots of unused planes are null, which drm_gem_object_put ignores.
	for (unsigned i = 0; i < 4; i++)
		drm_gem_object_put(fb->obj[i]);
	drm_framebuffer_cleanup(fb);
	kfree(fb);
}

int drm_gem_fb_create_handle(struct drm_framebuffer *fb, struct drm_file *file, unsigned int *handle)
{
	// Only plane 0's buffer gets a handle in the given file, even for multi-plane formats.
	return drm_gem_handle_create(file, fb->obj[0], handle);
}

namespace {

const struct drm_framebuffer_funcs drm_gem_fb_funcs = {
	.destroy = drm_gem_fb_destroy,
	.create_handle = drm_gem_fb_create_handle,
};

// Same as drm_gem_fb_funcs, plus the atomic dirtyfb helper so DIRTYFB reaches the driver.
const struct drm_framebuffer_funcs drm_gem_fb_funcs_dirtyfb = {
	.destroy = drm_gem_fb_destroy,
	.create_handle = drm_gem_fb_create_handle,
	.dirty = drm_atomic_helper_dirtyfb,
};

struct drm_framebuffer *create_with_funcs(struct drm_device *dev, struct drm_file *file,
					  const struct drm_format_info *info,
					  const struct drm_mode_fb_cmd2 *mode_cmd,
					  const struct drm_framebuffer_funcs *funcs)
{
	auto *fb = (struct drm_framebuffer *)kzalloc(sizeof(struct drm_framebuffer), GFP_KERNEL);
	if (!fb)
		return (struct drm_framebuffer *)ERR_PTR(-ENOMEM);
	int ret = 0;
	unsigned i;
	// Each plane's GEM object is looked up, and the framebuffer keeps the reference that the
	// lookup takes. Each object is then checked to be large enough. Chroma planes use the width
	// and height divided by the format's subsampling.
	for (i = 0; i < info->num_planes; i++) {
		unsigned int width = mode_cmd->width / (i ? info->hsub : 1);
		unsigned int height = mode_cmd->height / (i ? info->vsub : 1);
		struct drm_gem_object *obj = drm_gem_object_lookup(file, mode_cmd->handles[i]);
		if (!obj) {
			drm_dbg_kms(dev, "Failed to lookup GEM object\n");
			ret = -ENOENT;
			goto err;
		}
		fb->obj[i] = obj;
		// The last row needs only the minimum pitch, not the full stride. For 640x480 at 4 bytes
		// per pixel with pitch 2560 and offset 0, that is 479*2560 + 2560 = 1228800 bytes.
		u64 min_size = (u64)(height - 1) * mode_cmd->pitches[i] +
			       drm_format_info_min_pitch(info, (int)i, width) + mode_cmd->offsets[i];
		if (obj->size < min_size) {
			drm_dbg_kms(dev, "GEM object size (%zu) smaller than minimum size (%llu) for plane %d\n",
				    obj->size, (unsigned long long)min_size, i);
			ret = -EINVAL;
			goto err;
		}
	}
	fb->format = info;
	fb->width = mode_cmd->width;
	fb->height = mode_cmd->height;
	for (i = 0; i < 4; i++) {
		fb->pitches[i] = mode_cmd->pitches[i];
		fb->offsets[i] = mode_cmd->offsets[i];
	}
	// Only the first plane's modifier is recorded.
	fb->modifier = mode_cmd->modifier[0];
	fb->flags = (int)mode_cmd->flags;
	ret = drm_framebuffer_init(dev, fb, funcs);
	if (ret)
		goto err;
	return fb;
// Slots past the failing plane are still zero from kzalloc, so putting all four drops only the
// references taken so far.
err:
	for (i = 0; i < 4; i++)
		drm_gem_object_put(fb->obj[i]);
	kfree(fb);
	return (struct drm_framebuffer *)ERR_PTR(ret);
}

} // namespace

struct drm_framebuffer *drm_gem_fb_create(struct drm_device *dev, struct drm_file *file,
					  const struct drm_format_info *info, const struct drm_mode_fb_cmd2 *mode_cmd)
{
	return create_with_funcs(dev, file, info, mode_cmd, &drm_gem_fb_funcs);
}

struct drm_framebuffer *drm_gem_fb_create_with_dirty(struct drm_device *dev, struct drm_file *file,
						     const struct drm_format_info *info,
						     const struct drm_mode_fb_cmd2 *mode_cmd)
{
	return create_with_funcs(dev, file, info, mode_cmd, &drm_gem_fb_funcs_dirtyfb);
}

struct drm_gem_dma_object *drm_fb_dma_get_gem_obj(struct drm_framebuffer *fb, unsigned int plane)
{
	struct drm_gem_object *gem = drm_gem_fb_get_obj(fb, plane);
	return gem ? to_drm_gem_dma_obj(gem) : nullptr;
}

dma_addr_t drm_fb_dma_get_gem_addr(struct drm_framebuffer *fb, struct drm_plane_state *state, unsigned int plane)
{
	struct drm_gem_dma_object *obj = drm_fb_dma_get_gem_obj(fb, plane);
	// A plane with no buffer yields address 0.
	if (!obj)
		return 0;
	dma_addr_t paddr = obj->dma_addr + fb->offsets[plane];
	// src_x and src_y are 16.16 fixed point, so the shift keeps whole pixels. For example, src_x
	// of 10<<16 on plane 1 with hsub 2 and cpp[1] of 2 adds 5*2 = 10 bytes.
	u32 sample_x = state->src_x >> 16, sample_y = state->src_y >> 16;
	if (plane > 0) {
		sample_x /= fb->format->hsub;
		sample_y /= fb->format->vsub;
	}
	paddr += (dma_addr_t)fb->format->cpp[plane] * sample_x;
	paddr += (dma_addr_t)fb->pitches[plane] * sample_y;
	return paddr;
}
