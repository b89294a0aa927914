// The card's ioctls: dispatch, version and capabilities, and the buffer
// ioctls (dumb buffers, framebuffers, blobs).
#include <drm/drm_atomic.h>
#include <drm/drm_device.h>
#include <drm/drm_drv.h>
#include <drm/drm_file.h>
#include <drm/drm_fourcc.h>
#include <drm/drm_framebuffer.h>
#include <drm/drm_gem.h>
#include <drm/drm_ioctl.h>
#include <drm/drm_print.h>
#include <linux/slab.h>
#include <linux/uaccess.h>

#include "drm_internal.h"
#include "drm_ioctl_internal.h"

#include <algorithm>
#include <cstring>
#include <vector>

using namespace vesk::drm;

namespace vesk::drm {

// Copies at most the caller's buffer length, with no terminating NUL, then reports the full length
// so the caller can retry with more room. An 8-character value into a 5-byte buffer copies 5 bytes
// and sets the length to 8. A zero length skips the copy, which lets the caller ask for the size
// first.
int put_user_string(u64 uptr, __kernel_size_t *ulen, const char *value)
{
	size_t len = strlen(value);
	size_t n = min((size_t)*ulen, len);
	if (n && copy_to_user((void __user *)(uintptr_t)uptr, value, n))
		return -EFAULT;
	*ulen = len;
	return 0;
}

} // namespace vesk::drm

namespace {

int drm_version(struct drm_device *dev, void *data, struct drm_file *)
{
	auto *v = (struct drm_version *)data;
	v->version_major = dev->driver->major;
	v->version_minor = dev->driver->minor;
	v->version_patchlevel = dev->driver->patchlevel;
	// Stops at the first failing copy. A missing date becomes "0" and a missing description an
	// empty string.
	int ret = put_user_string((u64)(uintptr_t)v->name, &v->name_len, dev->driver->name);
	if (!ret)
		ret = put_user_string((u64)(uintptr_t)v->date, &v->date_len, dev->driver->date ? dev->driver->date : "0");
	if (!ret)
		ret = put_user_string((u64)(uintptr_t)v->desc, &v->desc_len, dev->driver->desc ? dev->driver->desc : "");
	return ret;
}

int drm_getcap(struct drm_device *dev, void *data, struct drm_file *)
{
	auto *req = (struct drm_get_cap *)data;
	switch (req->capability) {
	case DRM_CAP_DUMB_BUFFER:
		// Dumb buffers are reported only when the driver has a dumb_create hook.
		req->value = dev->driver->dumb_create != nullptr;
		return 0;
	case DRM_CAP_VBLANK_HIGH_CRTC:
	case DRM_CAP_TIMESTAMP_MONOTONIC:
	case DRM_CAP_CRTC_IN_VBLANK_EVENT:
	case DRM_CAP_ADDFB2_MODIFIERS:
		req->value = 1;
		return 0;
	case DRM_CAP_DUMB_PREFERRED_DEPTH:
		req->value = dev->mode_config.preferred_depth;
		return 0;
	case DRM_CAP_DUMB_PREFER_SHADOW:
		req->value = dev->mode_config.prefer_shadow;
		return 0;
	case DRM_CAP_ASYNC_PAGE_FLIP:
		req->value = dev->mode_config.async_page_flip;
		return 0;
	}
	// Unknown capabilities fail with -EINVAL.
	return -EINVAL;
}

int drm_setclientcap(struct drm_device *dev, void *data, struct drm_file *file_priv)
{
	auto *req = (struct drm_set_client_cap *)data;
	switch (req->capability) {
	case DRM_CLIENT_CAP_STEREO_3D:
		// Values 0 and 1 are accepted but not recorded.
		return req->value > 1 ? -EINVAL : 0;
	case DRM_CLIENT_CAP_UNIVERSAL_PLANES:
		if (req->value > 1)
			return -EINVAL;
		file_priv->universal_planes = req->value;
		return 0;
	// Needs an atomic driver. Values up to 2 are accepted, and the same value is also stored for
	// universal planes and aspect ratios.
	case DRM_CLIENT_CAP_ATOMIC:
		if (!drm_core_check_feature(dev, DRIVER_ATOMIC))
			return -EOPNOTSUPP;
		if (req->value > 2)
			return -EINVAL;
		file_priv->atomic = req->value;
		file_priv->universal_planes = req->value;
		file_priv->aspect_ratio_allowed = req->value;
		return 0;
	case DRM_CLIENT_CAP_ASPECT_RATIO:
		if (req->value > 1)
			return -EINVAL;
		file_priv->aspect_ratio_allowed = req->value;
		return 0;
	case DRM_CLIENT_CAP_WRITEBACK_CONNECTORS:
		// Atomic must already be enabled, so SET_CLIENT_CAP for atomic has to come first.
		if (!file_priv->atomic)
			return -EINVAL;
		if (req->value > 1)
			return -EINVAL;
		file_priv->writeback_connectors = req->value;
		return 0;
	}
	return -EINVAL;
}

int drm_gem_close_ioctl(struct drm_device *dev, void *data, struct drm_file *file_priv)
{
	auto *args = (struct drm_gem_close *)data;
	if (!drm_core_check_feature(dev, DRIVER_GEM))
		return -EOPNOTSUPP;
	return drm_gem_handle_delete(file_priv, args->handle);
}

int create_dumb(struct drm_device *dev, void *data, struct drm_file *file_priv)
{
	auto *args = (struct drm_mode_create_dumb *)data;
	if (!dev->driver->dumb_create)
		return -ENOSYS;
	if (!args->width || !args->height || !args->bpp)
		return -EINVAL;
	/* Overflow checks for the buffer size, as the core makes them. */
	u32 cpp = DIV_ROUND_UP(args->bpp, 8);
	// Dividing keeps the check itself from overflowing. At 32 bpp (cpp 4), a width of 0x40000000
	// fails because 4 exceeds 0xffffffff / 0x40000000 = 3.
	if (!cpp || cpp > 0xffffffffU / args->width)
		return -EINVAL;
	u32 stride = cpp * args->width;
	if (args->height > 0xffffffffU / stride)
		return -EINVAL;
	u32 size = args->height * stride;
	// Rejects a size whose rounding up to whole pages comes out as zero.
	if (PAGE_ALIGN(size) == 0)
		return -EINVAL;
	if (args->flags)
		return -EINVAL;
	// Outputs are cleared so that a failing driver leaves no stale values behind.
	args->handle = 0;
	args->pitch = 0;
	args->size = 0;
	return dev->driver->dumb_create(file_priv, dev, args);
}

int map_dumb(struct drm_device *dev, void *data, struct drm_file *file_priv)
{
	auto *args = (struct drm_mode_map_dumb *)data;
	// The dumb_create hook alone decides whether dumb buffers are supported. The driver's own
	// map-offset hook is used when present, else the generic one.
	if (!dev->driver->dumb_create)
		return -ENOSYS;
	if (dev->driver->dumb_map_offset)
		return dev->driver->dumb_map_offset(file_priv, dev, args->handle, &args->offset);
	return drm_gem_dumb_map_offset(file_priv, dev, args->handle, &args->offset);
}

int destroy_dumb(struct drm_device *dev, void *data, struct drm_file *file_priv)
{
	auto *args = (struct drm_mode_destroy_dumb *)data;
	if (!dev->driver->dumb_create)
		return -ENOSYS;
	// Same as GEM_CLOSE: dropping the handle frees the buffer once nothing else holds it.
	return drm_gem_handle_delete(file_priv, args->handle);
}

// True when at least one plane accepts the format with this modifier.
bool any_plane_has_format(struct drm_device *dev, u32 format, u64 modifier)
{
	for (drm_plane *plane : state(dev).planes)
		if (drm_plane_has_format(plane, format, modifier))
			return true;
	return false;
}

// Checks the format and each used plane: it needs a nonzero handle, a pitch at least the format's
// minimum, and an end that fits in 32 bits. Chroma planes use subsampled sizes.
int framebuffer_check(struct drm_device *dev, const struct drm_mode_fb_cmd2 *r)
{
	const struct drm_format_info *info = drm_get_format_info(dev, r);
	if (!info) {
		drm_dbg_kms(dev, "bad framebuffer format 0x%08x\n", r->pixel_format);
		return -EINVAL;
	}
	if (r->width == 0 || r->height == 0)
		return -EINVAL;
	for (int i = 0; i < info->num_planes; i++) {
		unsigned int width = r->width / (i ? info->hsub : 1);
		unsigned int height = r->height / (i ? info->vsub : 1);
		if (!r->handles[i])
			return -EINVAL;
		u64 min_pitch = drm_format_info_min_pitch(info, i, width);
		if (min_pitch > UINT_MAX)
			return -ERANGE;
		// For example, height 480, pitch 2560 and offset 0 give 1228800, well within range.
		if ((u64)height * r->pitches[i] + r->offsets[i] > UINT_MAX)
			return -ERANGE;
		if (r->pitches[i] < min_pitch) {
			drm_dbg_kms(dev, "bad pitch %u for plane %d\n", r->pitches[i], i);
			return -EINVAL;
		}
	}
	return 0;
}

int addfb2(struct drm_device *dev, void *data, struct drm_file *file_priv)
{
	auto *r = (struct drm_mode_fb_cmd2 *)data;
	struct drm_mode_config *config = &dev->mode_config;
	if (r->flags & ~(DRM_MODE_FB_INTERLACED | DRM_MODE_FB_MODIFIERS))
		return -EINVAL;
	// The casts let the unsigned sizes be compared with the signed limits.
	if ((int)r->width < config->min_width || (int)r->width > config->max_width) {
		drm_dbg_kms(dev, "bad framebuffer width %d, should be >= %d && <= %d\n", r->width,
			    config->min_width, config->max_width);
		return -EINVAL;
	}
	if ((int)r->height < config->min_height || (int)r->height > config->max_height) {
		drm_dbg_kms(dev, "bad framebuffer height %d, should be >= %d && <= %d\n", r->height,
			    config->min_height, config->max_height);
		return -EINVAL;
	}
	if ((r->flags & DRM_MODE_FB_MODIFIERS) && config->fb_modifiers_not_supported)
		return -EINVAL;
	int ret = framebuffer_check(dev, r);
	if (ret)
		return ret;
	// Without the modifiers flag the buffer is taken as linear.
	u64 modifier = (r->flags & DRM_MODE_FB_MODIFIERS) ? r->modifier[0] : DRM_FORMAT_MOD_LINEAR;
	if (!any_plane_has_format(dev, r->pixel_format, modifier)) {
		drm_dbg_kms(dev, "unsupported pixel format 0x%08x\n", r->pixel_format);
		return -EINVAL;
	}
	if (!config->funcs || !config->funcs->fb_create)
		return -EOPNOTSUPP;
	struct drm_framebuffer *fb = config->funcs->fb_create(dev, file_priv, drm_get_format_info(dev, r), r);
	if (IS_ERR(fb))
		return (int)PTR_ERR(fb);
	// Records the file as owner; rmfb only removes framebuffers found in this list.
	fb->filp = file_priv;
	r->fb_id = fb->base.id;
	fstate(file_priv).fbs.push_back(fb);
	return 0;
}

int addfb(struct drm_device *dev, void *data, struct drm_file *file_priv)
{
	auto *or_ = (struct drm_mode_fb_cmd *)data;
	struct drm_mode_fb_cmd2 r = {};
	// Legacy requests carry bpp and depth instead of a format, one plane and no flags, so addfb2
	// treats them as a linear single-plane framebuffer.
	r.pixel_format = drm_driver_legacy_fb_format(dev, or_->bpp, or_->depth);
	if (r.pixel_format == DRM_FORMAT_INVALID)
		return -EINVAL;
	r.width = or_->width;
	r.height = or_->height;
	r.pitches[0] = or_->pitch;
	r.handles[0] = or_->handle;
	int ret = addfb2(dev, &r, file_priv);
	if (!ret)
		or_->fb_id = r.fb_id;
	return ret;
}

int rmfb(struct drm_device *dev, void *data, struct drm_file *file_priv)
{
	// The lookup's reference is dropped right away, and the creation reference keeps fb alive
	// until drm_framebuffer_remove.
	u32 fb_id = *(u32 *)data;
	struct drm_framebuffer *fb = drm_framebuffer_lookup(dev, file_priv, fb_id);
	if (!fb)
		return -ENOENT;
	auto &fbs = fstate(file_priv).fbs;
	auto it = std::find(fbs.begin(), fbs.end(), fb);
	drm_framebuffer_put(fb);
	// A framebuffer owned by another file is reported as missing, not as forbidden.
	if (it == fbs.end())
		return -ENOENT;
	fbs.erase(it);
	fb->filp = nullptr;
	drm_framebuffer_remove(fb);
	return 0;
}

int dirtyfb(struct drm_device *dev, void *data, struct drm_file *file_priv)
{
	auto *r = (struct drm_mode_fb_dirty_cmd *)data;
	if (!drm_core_check_feature(dev, DRIVER_MODESET))
		return -EOPNOTSUPP;
	struct drm_framebuffer *fb = drm_framebuffer_lookup(dev, file_priv, r->fb_id);
	if (!fb)
		return -ENOENT;
	int ret = 0;
	unsigned num_clips = r->num_clips;
	unsigned flags = DRM_MODE_FB_DIRTY_FLAGS & r->flags;
	std::vector<struct drm_clip_rect> clips;
	// A clip count and a clip pointer must be given together or not at all.
	if (!num_clips != !r->clips_ptr) {
		ret = -EINVAL;
		goto out;
	}
	// Copy annotations come in pairs of rectangles, so the count must be even.
	if ((flags & DRM_MODE_FB_DIRTY_ANNOTATE_COPY) && (num_clips % 2)) {
		ret = -EINVAL;
		goto out;
	}
	if (num_clips > DRM_MODE_FB_DIRTY_MAX_CLIPS) {
		ret = -EINVAL;
		goto out;
	}
	if (num_clips) {
		clips.resize(num_clips);
		if (copy_from_user(clips.data(), (const void __user *)(uintptr_t)r->clips_ptr,
				   num_clips * sizeof(clips[0]))) {
			ret = -EFAULT;
			goto out;
		}
	}
	// Framebuffers without a dirty callback return -ENOSYS. Every path drops the lookup's
	// reference at out.
	if (fb->funcs->dirty)
		ret = fb->funcs->dirty(fb, file_priv, flags, r->color, num_clips ? clips.data() : nullptr, num_clips);
	else
		ret = -ENOSYS;
out:
	drm_framebuffer_put(fb);
	return ret;
}

int createblob(struct drm_device *dev, void *data, struct drm_file *file_priv)
{
	auto *out = (struct drm_mode_create_blob *)data;
	if (!drm_core_check_feature(dev, DRIVER_MODESET))
		return -EOPNOTSUPP;
	// The blob is created empty and then filled from user space; a failed copy puts it, freeing
	// it.
	struct drm_property_blob *blob = drm_property_create_blob(dev, out->length, nullptr);
	if (IS_ERR(blob))
		return (int)PTR_ERR(blob);
	if (copy_from_user(blob->data, (const void __user *)(uintptr_t)out->data, out->length)) {
		drm_property_blob_put(blob);
		return -EFAULT;
	}
	/* The file's reference keeps the blob until DESTROYPROPBLOB or close. */
	fstate(file_priv).blobs.push_back(blob->base.id);
	out->blob_id = blob->base.id;
	return 0;
}

int destroyblob(struct drm_device *dev, void *data, struct drm_file *file_priv)
{
	auto *out = (struct drm_mode_destroy_blob *)data;
	auto &blobs = fstate(file_priv).blobs;
	// Only a blob this file created may be destroyed; any other id fails with -EPERM.
	auto it = std::find(blobs.begin(), blobs.end(), out->blob_id);
	if (it == blobs.end())
		return -EPERM;
	blobs.erase(it);
	struct drm_property_blob *blob = drm_property_lookup_blob(dev, out->blob_id);
	if (!blob)
		return -EINVAL;
	// Two puts: one for the lookup just made, one for the reference the file has held since
	// createblob.
	drm_property_blob_put(blob);
	drm_property_blob_put(blob);
	return 0;
}

int getpropblob(struct drm_device *dev, void *data, struct drm_file *)
{
	auto *out = (struct drm_mode_get_blob *)data;
	struct drm_property_blob *blob = drm_property_lookup_blob(dev, out->blob_id);
	if (!blob)
		return -ENOENT;
	int ret = 0;
	// Data is copied only when the caller's length matches exactly; otherwise only the length
	// comes back, so a first call with length 0 learns the size.
	if (out->length == blob->length &&
	    copy_to_user((void __user *)(uintptr_t)out->data, blob->data, blob->length))
		ret = -EFAULT;
	out->length = (u32)blob->length;
	drm_property_blob_put(blob);
	return ret;
}

// size is the kernel's structure size. Modeset entries need DRIVER_MODESET, and locked entries run
// under mode_config.mutex.
struct ioctl_entry {
	unsigned int nr;
	size_t size;
	bool modeset;
	bool locked; /* under the mode-config lock */
	drm_ioctl_t *func;
};

// drm_ioctl finds entries here by ioctl number. Only VERSION, GET_CAP and SET_CLIENT_CAP run
// without the mode-config lock.
const ioctl_entry core_ioctls[] = {
	{_IOC_NR(DRM_IOCTL_VERSION), sizeof(struct drm_version), false, false, drm_version},
	{_IOC_NR(DRM_IOCTL_GET_CAP), sizeof(struct drm_get_cap), false, false, drm_getcap},
	{_IOC_NR(DRM_IOCTL_SET_CLIENT_CAP), sizeof(struct drm_set_client_cap), false, false, drm_setclientcap},
	{_IOC_NR(DRM_IOCTL_GEM_CLOSE), sizeof(struct drm_gem_close), false, true, drm_gem_close_ioctl},
	{_IOC_NR(DRM_IOCTL_MODE_GETRESOURCES), sizeof(struct drm_mode_card_res), true, true, mode_getresources},
	{_IOC_NR(DRM_IOCTL_MODE_GETCRTC), sizeof(struct drm_mode_crtc), true, true, mode_getcrtc},
	{_IOC_NR(DRM_IOCTL_MODE_GETENCODER), sizeof(struct drm_mode_get_encoder), true, true, mode_getencoder},
	{_IOC_NR(DRM_IOCTL_MODE_GETCONNECTOR), sizeof(struct drm_mode_get_connector), true, true, mode_getconnector},
	{_IOC_NR(DRM_IOCTL_MODE_GETPLANERESOURCES), sizeof(struct drm_mode_get_plane_res), true, true, mode_getplane_res},
	{_IOC_NR(DRM_IOCTL_MODE_GETPLANE), sizeof(struct drm_mode_get_plane), true, true, mode_getplane},
	{_IOC_NR(DRM_IOCTL_MODE_GETPROPERTY), sizeof(struct drm_mode_get_property), true, true, mode_getproperty},
	{_IOC_NR(DRM_IOCTL_MODE_OBJ_GETPROPERTIES), sizeof(struct drm_mode_obj_get_properties), true, true, mode_obj_getproperties},
	{_IOC_NR(DRM_IOCTL_MODE_GETPROPBLOB), sizeof(struct drm_mode_get_blob), true, true, getpropblob},
	{_IOC_NR(DRM_IOCTL_MODE_ADDFB), sizeof(struct drm_mode_fb_cmd), true, true, addfb},
	{_IOC_NR(DRM_IOCTL_MODE_ADDFB2), sizeof(struct drm_mode_fb_cmd2), true, true, addfb2},
	{_IOC_NR(DRM_IOCTL_MODE_RMFB), sizeof(u32), true, true, rmfb},
	{_IOC_NR(DRM_IOCTL_MODE_DIRTYFB), sizeof(struct drm_mode_fb_dirty_cmd), true, true, dirtyfb},
	{_IOC_NR(DRM_IOCTL_MODE_PAGE_FLIP), sizeof(struct drm_mode_crtc_page_flip_target), true, true, mode_page_flip},
	{_IOC_NR(DRM_IOCTL_MODE_CREATE_DUMB), sizeof(struct drm_mode_create_dumb), true, true, create_dumb},
	{_IOC_NR(DRM_IOCTL_MODE_MAP_DUMB), sizeof(struct drm_mode_map_dumb), true, true, map_dumb},
	{_IOC_NR(DRM_IOCTL_MODE_DESTROY_DUMB), sizeof(struct drm_mode_destroy_dumb), true, true, destroy_dumb},
	{_IOC_NR(DRM_IOCTL_MODE_CREATEPROPBLOB), sizeof(struct drm_mode_create_blob), true, true, createblob},
	{_IOC_NR(DRM_IOCTL_MODE_DESTROYPROPBLOB), sizeof(struct drm_mode_destroy_blob), true, true, destroyblob},
	{_IOC_NR(DRM_IOCTL_MODE_ATOMIC), sizeof(struct drm_mode_atomic), true, true, mode_atomic},
};

} // namespace

long drm_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
	auto *file_priv = (struct drm_file *)filp->private_data;
	struct drm_device *dev = file_priv->minor->dev;
	if (drm_dev_is_unplugged(dev))
		return -ENODEV;
	if (_IOC_TYPE(cmd) != DRM_IOCTL_BASE)
		return -ENOTTY;

	unsigned int nr = _IOC_NR(cmd);
	const ioctl_entry *entry = nullptr;
	ioctl_entry driver_entry = {};
	// Driver ioctls are indexed from DRM_COMMAND_BASE and take their size from the driver's own
	// command. They get no modeset check and no lock here.
	if (nr >= DRM_COMMAND_BASE && nr < DRM_COMMAND_END) {
		unsigned idx = nr - DRM_COMMAND_BASE;
		if (!dev->driver->ioctls || idx >= (unsigned)dev->driver->num_ioctls)
			return -EINVAL;
		const struct drm_ioctl_desc *d = &dev->driver->ioctls[idx];
		driver_entry = {nr, _IOC_SIZE(d->cmd), false, false, d->func};
		entry = &driver_entry;
	} else {
		for (const auto &e : core_ioctls)
			if (e.nr == nr)
				entry = &e;
	}
	if (!entry || !entry->func) {
		drm_dbg_core(dev, "invalid ioctl: comm=vesk cmd=0x%02x\n", nr);
		return -EINVAL;
	}
	if (entry->modeset && !drm_core_check_feature(dev, DRIVER_MODESET))
		return -EOPNOTSUPP;

	/* The caller's structure may be older or newer than ours: copy what both know. */
	size_t usize = _IOC_SIZE(cmd);
	// The buffer holds the larger of the two sizes and starts zeroed, so fields a shorter caller
	// structure lacks read as zero. A 16-byte caller structure against a 24-byte kernel one copies
	// 16 bytes in, leaves 8 zero bytes and copies 16 back.
	std::vector<char> kdata(max(usize, entry->size), 0);
	if ((cmd & IOC_IN) && usize && copy_from_user(kdata.data(), (const void __user *)arg, usize))
		return -EFAULT;
	if (entry->locked)
		mutex_lock(&dev->mode_config.mutex);
	int ret = entry->func(dev, kdata.data(), file_priv);
	if (entry->locked)
		mutex_unlock(&dev->mode_config.mutex);
	// The copy back happens even when the handler failed; a failed copy replaces the handler's
	// result with -EFAULT.
	if ((cmd & IOC_OUT) && usize && copy_to_user((void __user *)arg, kdata.data(), usize))
		ret = -EFAULT;
	return ret;
}

long drm_compat_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
	// Takes the same path, with no conversion of the caller's structures.
	return drm_ioctl(filp, cmd, arg);
}
