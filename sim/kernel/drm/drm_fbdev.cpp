// The in-kernel fbdev client: one framebuffer on the first output with a
// mode, shown by a first commit; writes to /dev/fbN become damaged commits.
#include <drm/drm_atomic.h>
#include <drm/drm_client_setup.h>
#include <drm/drm_connector.h>
#include <drm/drm_device.h>
#include <drm/drm_drv.h>
#include <drm/drm_fb_helper.h>
#include <drm/drm_fbdev_dma.h>
#include <drm/drm_file.h>
#include <drm/drm_fourcc.h>
#include <drm/drm_framebuffer.h>
#include <drm/drm_gem.h>
#include <drm/drm_gem_dma_helper.h>
#include <drm/drm_print.h>
#include <linux/fb.h>
#include <linux/slab.h>
#include <linux/uaccess.h>
#include <linux/workqueue.h>

#include "drm_internal.h"

using namespace vesk::drm;

namespace {

/* The client's own open of the card, holding its buffer and framebuffer. */
struct fbdev_client {
	// Embedded so client_of can get from the helper callbacks back to the client.
	struct drm_fb_helper helper;
	// The client's own drm_file: the dumb buffer's handle and the framebuffer are made through it
	// as they would be for a user-space opener.
	struct drm_file file;
	struct drm_connector *connector;
	struct drm_crtc *crtc;
	struct drm_display_mode mode;
	// Dumb-buffer handle in file; 0 means none was made, which client_release checks.
	u32 handle;
};

struct fbdev_client *client_of(struct drm_fb_helper *helper)
{
	return container_of(helper, struct fbdev_client, helper);
}

void reset_clip(struct drm_clip_rect *clip)
{
	// An empty clip is inverted, x1/y1 at the maximum and x2/y2 at 0, so the first min/max merge
	// takes the new rectangle as it is and damage_work reads it as nothing to do.
	clip->x1 = clip->y1 = (unsigned short)~0;
	clip->x2 = clip->y2 = 0;
}

void damage_work(struct work_struct *work)
{
	struct drm_fb_helper *helper = container_of(work, struct drm_fb_helper, damage_work);
	struct drm_device *dev = helper->dev;
	unsigned long flags;
	spin_lock_irqsave(&helper->damage_lock, flags);
	// The pending clip is taken and reset under the lock, so writes arriving during the flush
	// build a fresh clip instead of being lost.
	struct drm_clip_rect clip = helper->damage_clip;
	reset_clip(&helper->damage_clip);
	spin_unlock_irqrestore(&helper->damage_lock, flags);
	if (clip.x1 >= clip.x2 || clip.y1 >= clip.y2)
		return;
	if (!helper->funcs || !helper->funcs->fb_dirty)
		return;
	mutex_lock(&dev->mode_config.mutex);
	// fb_dirty runs under mode_config.mutex, the lock fbdev_unregister holds while freeing the
	// framebuffer.
	int ret = helper->funcs->fb_dirty(helper, &clip);
	mutex_unlock(&dev->mode_config.mutex);
	if (ret) {
		/* Keep the damage for the next try. */
		spin_lock_irqsave(&helper->damage_lock, flags);
		// Failed damage is merged back as a bounding box, e.g. a failed clip over rows 0 to 10 and
		// new damage on rows 50 to 60 become rows 0 to 60.
		helper->damage_clip.x1 = min(helper->damage_clip.x1, clip.x1);
		helper->damage_clip.y1 = min(helper->damage_clip.y1, clip.y1);
		helper->damage_clip.x2 = max(helper->damage_clip.x2, clip.x2);
		helper->damage_clip.y2 = max(helper->damage_clip.y2, clip.y2);
		spin_unlock_irqrestore(&helper->damage_lock, flags);
	}
}

int fbdev_dma_fb_dirty(struct drm_fb_helper *helper, struct drm_clip_rect *clip)
{
	struct drm_device *dev = helper->dev;
	// A framebuffer without a dirty callback needs no flush and reports success; the clip goes out
	// as one rectangle.
	if (!helper->fb->funcs->dirty)
		return 0;
	int ret = helper->fb->funcs->dirty(helper->fb, nullptr, 0, 0, clip, 1);
	if (ret)
		drm_err_once(dev, "Dirty helper failed: ret=%d\n", ret);
	return ret;
}

const struct drm_fb_helper_funcs fbdev_dma_helper_funcs = {
	.fb_dirty = fbdev_dma_fb_dirty,
};

ssize_t fbdev_dma_write(struct fb_info *info, const char __user *buf, size_t count, loff_t *ppos)
{
	loff_t pos = *ppos;
	// A position at or past the end writes nothing: -EFBIG when bytes were offered, 0 for an empty
	// write.
	if (pos < 0 || (unsigned long)pos >= info->screen_size)
		return count ? -EFBIG : 0;
	// Writes are cut at the end of the buffer, e.g. screen_size 1000, pos 900 and count 200 copy
	// 100 bytes and return 100.
	size_t n = min(count, (size_t)(info->screen_size - pos));
	if (copy_from_user(info->screen_buffer + pos, buf, n))
		return -EFAULT;
	*ppos = pos + (loff_t)n;
	// Damage is queued only after the copy succeeds and covers just the bytes written.
	drm_fb_helper_damage_range(info, (off_t)pos, n);
	return (ssize_t)n;
}

const struct fb_ops fbdev_dma_fb_ops = {
	.owner = nullptr,
	.fb_write = fbdev_dma_write,
};

/* The first connector with a mode, and a CRTC its encoder can drive. */
bool pick_output(struct drm_device *dev, struct fbdev_client *c)
{
	// Connectors are walked in list order and each is probed with fill_modes until one is chosen,
	// so later ones stay unprobed; the caller holds mode_config.mutex.
	DeviceState &st = state(dev);
	for (drm_connector *connector : st.connectors) {
		connector->funcs->fill_modes(connector, dev->mode_config.max_width, dev->mode_config.max_height);
		const auto &modes = connector_modes(connector);
		if (connector->status == connector_status_disconnected || modes.empty())
			continue;
		for (drm_encoder *encoder : st.encoders) {
			if (!(connector->possible_encoders & drm_encoder_mask(encoder)))
				continue;
			for (drm_crtc *crtc : st.crtcs) {
				if (!(encoder->possible_crtcs & drm_crtc_mask(crtc)))
					continue;
				c->connector = connector;
				c->crtc = crtc;
				// The first listed mode is taken and copied, so the client doesn't point into the
				// connector's list.
				drm_mode_copy(&c->mode, modes.front());
				return true;
			}
		}
	}
	return false;
}

/* The commit fbdev makes when it takes the display: its buffer, full screen. */
int restore_fbdev_mode(struct fbdev_client *c)
{
	struct drm_device *dev = c->helper.dev;
	struct drm_atomic_state *state = drm_atomic_state_alloc(dev);
	if (!state)
		return -ENOMEM;
	int ret;
	struct drm_plane_state *ps;
	struct drm_connector_state *conn;
	// The state pulls in CRTC, connector and primary plane in that order; any error jumps to out,
	// which drops the state.
	struct drm_crtc_state *cs = drm_atomic_get_crtc_state(state, c->crtc);
	if (IS_ERR(cs)) {
		ret = (int)PTR_ERR(cs);
		goto out;
	}
	ret = drm_atomic_set_mode_for_crtc(cs, &c->mode);
	if (ret)
		goto out;
	cs->active = true;
	conn = drm_atomic_get_connector_state(state, c->connector);
	if (IS_ERR(conn)) {
		ret = (int)PTR_ERR(conn);
		goto out;
	}
	ret = drm_atomic_set_crtc_for_connector(conn, c->crtc);
	if (ret)
		goto out;
	ps = drm_atomic_get_plane_state(state, c->crtc->primary);
	if (IS_ERR(ps)) {
		ret = (int)PTR_ERR(ps);
		goto out;
	}
	ret = drm_atomic_set_crtc_for_plane(ps, c->crtc);
	if (ret)
		goto out;
	drm_atomic_set_fb_for_plane(ps, c->helper.fb);
	ps->crtc_x = 0;
	ps->crtc_y = 0;
	ps->crtc_w = c->mode.hdisplay;
	ps->crtc_h = c->mode.vdisplay;
	ps->src_x = 0;
	ps->src_y = 0;
	// Source coordinates are 16.16 fixed point, e.g. hdisplay 1920 becomes 1920 << 16 = 125829120.
	ps->src_w = (u32)c->mode.hdisplay << 16;
	ps->src_h = (u32)c->mode.vdisplay << 16;
	// Needed because the commit may set the CRTC's mode and turn it on.
	state->allow_modeset = true;
	ret = drm_atomic_commit(state);
out:
	drm_atomic_state_put(state);
	return ret;
}

void client_release(struct drm_device *dev, struct fbdev_client *c)
{
	struct drm_fb_helper *helper = &c->helper;
	// Each piece is freed only if it was made, so this undoes a client at any stage of
	// drm_client_setup; the framebuffer goes before the buffer reference and the handle.
	if (helper->fb)
		drm_framebuffer_remove(helper->fb);
	helper->fb = nullptr;
	if (helper->buffer)
		drm_gem_object_put(helper->buffer);
	helper->buffer = nullptr;
	if (c->handle)
		drm_gem_handle_delete(&c->file, c->handle);
	kfree(helper->info);
	// FileState was made with new in drm_client_setup, so it is deleted, not kfree'd.
	delete c->file.vesk;
	(void)dev;
	kfree(c);
}

} // namespace

void drm_fb_helper_damage_area(struct fb_info *info, u32 x, u32 y, u32 width, u32 height)
{
	auto *helper = (struct drm_fb_helper *)info->par;
	unsigned long flags;
	spin_lock_irqsave(&helper->damage_lock, flags);
	struct drm_clip_rect *clip = &helper->damage_clip;
	// Bounds are merged as u32 and cut to unsigned short; the clip grows to cover every call since
	// the last damage_work run, which then flushes one merged box.
	clip->x1 = (unsigned short)min((u32)clip->x1, x);
	clip->y1 = (unsigned short)min((u32)clip->y1, y);
	clip->x2 = (unsigned short)max((u32)clip->x2, x + width);
	clip->y2 = (unsigned short)max((u32)clip->y2, y + height);
	spin_unlock_irqrestore(&helper->damage_lock, flags);
	schedule_work(&helper->damage_work);
}

void drm_fb_helper_damage_range(struct fb_info *info, off_t off, size_t len)
{
	/* Whole lines from the first to the last byte written. */
	u32 line = info->fix.line_length;
	// Whole rows: line_length 7680, off 8000 and len 100 give y1 1 and y2 ceil(8100/7680) = 2, so
	// row 1 at full width; y2 is held to yres.
	u32 y1 = (u32)(off / line);
	u32 y2 = min((u32)DIV_ROUND_UP(off + len, line), info->var.yres);
	if (y2 <= y1)
		return;
	drm_fb_helper_damage_area(info, 0, y1, info->var.xres, y2 - y1);
}

int drm_fbdev_dma_driver_fbdev_probe(struct drm_fb_helper *helper, struct drm_fb_helper_surface_size *sizes)
{
	struct fbdev_client *c = client_of(helper);
	struct drm_device *dev = helper->dev;
	drm_dbg_kms(dev, "surface width(%d), height(%d) and bpp(%d)\n", sizes->surface_width,
		    sizes->surface_height, sizes->surface_bpp);
	// The fourcc follows from bpp and depth; an unknown format or a driver without dumb_create
	// gives -EINVAL.
	u32 format = drm_driver_legacy_fb_format(dev, sizes->surface_bpp, sizes->surface_depth);
	const struct drm_format_info *info = drm_format_info(format);
	if (!info || !dev->driver->dumb_create)
		return -EINVAL;

	struct drm_mode_create_dumb args = {};
	args.width = sizes->surface_width;
	args.height = sizes->surface_height;
	args.bpp = sizes->surface_bpp;
	// The buffer is created on the client's own file, so its handle lives in that file like any
	// user-space handle.
	int ret = dev->driver->dumb_create(&c->file, dev, &args);
	if (ret)
		return ret;
	c->handle = args.handle;
	// The object is also kept by pointer; client_release drops this reference apart from the
	// handle.
	helper->buffer = drm_gem_object_lookup(&c->file, args.handle);

	struct drm_mode_fb_cmd2 cmd = {};
	cmd.width = args.width;
	cmd.height = args.height;
	cmd.pixel_format = format;
	cmd.pitches[0] = args.pitch;
	cmd.handles[0] = args.handle;
	// The framebuffer uses the handle and pitch the dumb buffer returned.
	struct drm_framebuffer *fb = dev->mode_config.funcs->fb_create(dev, &c->file, info, &cmd);
	// On this and later failures the pieces already set stay in c and helper for client_release to
	// free.
	if (IS_ERR(fb))
		return (int)PTR_ERR(fb);
	helper->fb = fb;
	helper->format = format;
	helper->funcs = &fbdev_dma_helper_funcs;

	auto *fbi = (struct fb_info *)kzalloc(sizeof(struct fb_info), GFP_KERNEL);
	if (!fbi)
		return -ENOMEM;
	struct drm_gem_dma_object *dma = to_drm_gem_dma_obj(helper->buffer);
	fbi->par = helper;
	fbi->fbops = &fbdev_dma_fb_ops;
	fbi->device = dev->dev;
	// /dev/fbN writes go straight into the DMA buffer's kernel mapping; fix and var take the dumb
	// buffer's size and pitch.
	fbi->screen_buffer = (char *)dma->vaddr;
	fbi->screen_size = (unsigned long)dma->base.size;
	snprintf(fbi->fix.id, sizeof(fbi->fix.id), "%sdrmfb", dev->driver->name);
	fbi->fix.smem_start = (unsigned long)dma->dma_addr;
	fbi->fix.smem_len = (u32)dma->base.size;
	fbi->fix.line_length = args.pitch;
	fbi->fix.type = FB_TYPE_PACKED_PIXELS;
	fbi->fix.visual = FB_VISUAL_TRUECOLOR;
	fbi->var.xres = fbi->var.xres_virtual = args.width;
	fbi->var.yres = fbi->var.yres_virtual = args.height;
	fbi->var.bits_per_pixel = args.bpp;
	// Reads c->connector, so pick_output must run before fbdev_probe.
	fbi->var.width = c->connector->display_info.width_mm;
	fbi->var.height = c->connector->display_info.height_mm;
	helper->info = fbi;
	return 0;
}

void drm_client_setup(struct drm_device *dev, const struct drm_format_info *format)
{
	// At most one client per device, and only for drivers with fbdev_probe.
	if (!dev->driver->fbdev_probe || state(dev).fbdev)
		return;
	auto *c = (struct fbdev_client *)kzalloc(sizeof(struct fbdev_client), GFP_KERNEL);
	if (!c)
		return;
	struct drm_fb_helper *helper = &c->helper;
	helper->dev = dev;
	spin_lock_init(&helper->damage_lock);
	reset_clip(&helper->damage_clip);
	INIT_WORK(&helper->damage_work, damage_work);
	c->file.vesk = new FileState;
	mutex_init(&c->file.vesk->event_read_lock);
	c->file.minor = dev->primary;
	c->file.event_space = 4096;
	init_waitqueue_head(&c->file.event_wait);

	// With a format, depth comes from it and bpp is cpp times 8, e.g. 4 bytes give 32; without
	// one, the preferred depth or 24, at 32 bpp.
	u32 depth = format ? format->depth : dev->mode_config.preferred_depth;
	u32 bpp = format ? format->cpp[0] * 8 : 32;
	if (!depth)
		depth = 24;

	mutex_lock(&dev->mode_config.mutex);
	// Picking the output, fbdev_probe and the first commit run under mode_config.mutex;
	// register_framebuffer runs after it is dropped.
	if (!pick_output(dev, c)) {
		mutex_unlock(&dev->mode_config.mutex);
		drm_dbg_kms(dev, "No connectors reported connected with modes\n");
		client_release(dev, c);
		return;
	}
	struct drm_fb_helper_surface_size sizes = {};
	sizes.fb_width = sizes.surface_width = c->mode.hdisplay;
	sizes.fb_height = sizes.surface_height = c->mode.vdisplay;
	sizes.surface_bpp = bpp;
	sizes.surface_depth = depth;
	int ret = dev->driver->fbdev_probe(helper, &sizes);
	if (!ret)
		ret = restore_fbdev_mode(c);
	mutex_unlock(&dev->mode_config.mutex);
	if (!ret)
		ret = register_framebuffer(helper->info);
	// A failure is only logged; the client is freed and the device goes on without fbdev.
	if (ret) {
		drm_err(dev, "Failed to setup fbdev emulation (ret=%d)\n", ret);
		mutex_lock(&dev->mode_config.mutex);
		client_release(dev, c);
		mutex_unlock(&dev->mode_config.mutex);
		return;
	}
	// Set only once every step succeeded, so fbdev_unregister and a repeat drm_client_setup see
	// only a complete client.
	dev->fb_helper = helper;
	state(dev).fbdev = helper;
	drm_info(dev, "fb%d: %s frame buffer device\n", helper->info->node, helper->info->fix.id);
}

void drm_client_setup_with_fourcc(struct drm_device *dev, u32 fourcc)
{
	drm_client_setup(dev, drm_format_info(fourcc));
}

void drm_client_setup_with_color_mode(struct drm_device *dev, unsigned int color_mode)
{
	// Depth is 24 for a 32-bit color mode and equal to it otherwise, e.g. 16 gives 16 bpp at depth
	// 16.
	drm_client_setup(dev, drm_format_info(drm_driver_legacy_fb_format(dev, color_mode, color_mode == 32 ? 24 : color_mode)));
}

namespace vesk::drm {

void fbdev_unregister(drm_device *dev)
{
	DeviceState &st = state(dev);
	drm_fb_helper *helper = st.fbdev;
	if (!helper)
		return;
	// Pointers are cleared first so a second call returns at once.
	st.fbdev = nullptr;
	dev->fb_helper = nullptr;
	// The fb device goes first, then damage work is waited out, and only then are framebuffer and
	// buffer freed, since damage_work calls through helper->fb.
	unregister_framebuffer(helper->info);
	cancel_work_sync(&helper->damage_work);
	mutex_lock(&dev->mode_config.mutex);
	client_release(dev, client_of(helper));
	mutex_unlock(&dev->mode_config.mutex);
}

} // namespace vesk::drm
