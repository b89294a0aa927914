// The panel pipe on DECON0 and its frame trigger: the panel keeps its own
// copy of the picture, so DECON0 starts frames at the TE pulses only while
// frames are due, a vblank client waits or psr is off, and masks the trigger
// otherwise.
#include "decon.h"

#include <drm/drm_atomic_helper.h>
#include <drm/drm_fb_dma_helper.h>
#include <drm/drm_fourcc.h>
#include <drm/drm_framebuffer.h>
#include <drm/drm_vblank.h>
#include <linux/delay.h>
#include <linux/string.h>
#include <linux/timekeeping.h>

#define DECON_MAX_PITCH 0x3fffc
#define DECON_PANEL_WIDTH 1080
#define DECON_PANEL_HEIGHT 2280
/* IDMA_SRC_SIZE with the panel's height; the buffer width goes in the low half */
#define DECON_SRC_SIZE_HEIGHT 0x08e80000

static inline struct decon_priv *pipe_to_decon(struct drm_simple_display_pipe *pipe)
{
	return container_of(pipe, struct decon_priv, dsi_pipe);
}

static void decon_scanout(struct decon_priv *priv, u32 addr, u32 in_con, u32 src_size)
{
	u8 __iomem *decon = (u8 __iomem *)priv->decon0_regs;
	u8 __iomem *idma = (u8 __iomem *)priv->idma_regs;
	ktime_t deadline = ktime_add_ms(ktime_get(), 50);
	u32 pending;

	/* a request DECON0 has not taken yet would be overwritten half-way */
	for (;;) {
		pending = readl(decon + DECON_SHADOW_UPDATE);
		if (!pending || ktime_after(ktime_get(), deadline))
			break;
		usleep_range(26, 100);
	}
	if (pending)
		drm_warn_once(&priv->drm, "shadow update stuck: 0x%08x\n", pending);

	writel(in_con, idma + IN_CON);
	writel(src_size, idma + IDMA_SRC_SIZE);
	writel(addr, idma + IDMA_BASE_ADDR);
	writel(DECON_SHADOW_REQUEST | BIT(priv->window), decon + DECON_SHADOW_UPDATE);
}

static void decon_kick(struct decon_priv *priv, u32 n)
{
	unsigned long flags;

	spin_lock_irqsave(&priv->trig_lock, flags);
	priv->frames_left = max(priv->frames_left, n);
	if (priv->trig_masked && !priv->holding && !priv->suspended)
		decon_trigger_mask(priv, false);
	spin_unlock_irqrestore(&priv->trig_lock, flags);
}

static void decon_pipe_enable(struct drm_simple_display_pipe *pipe, struct drm_crtc_state *crtc_state,
			      struct drm_plane_state *plane_state)
{
	static const struct drm_vblank_crtc_config config = {
		.offdelay_ms = 5000,
		.disable_immediate = true,
	};

	/* DECON0 already shows the boot picture or the last scanout */
	drm_crtc_vblank_on_config(&pipe->crtc, &config);
}

static void decon_pipe_disable(struct drm_simple_display_pipe *pipe)
{
	struct decon_priv *priv = pipe_to_decon(pipe);

	drm_crtc_vblank_off(&pipe->crtc);
	/* black from the boot buffer, so DECON0 reads no buffer of the card any more */
	memset(priv->boot_fb, 0, DECON_BOOT_FB_SIZE);
	wmb();
	decon_scanout(priv, priv->boot_addr, priv->boot_in_con, priv->boot_src_size);
	decon_kick(priv, 2);
	/*
	 * The panel goes to sleep right after this: let a black frame reach it
	 * first, or the request would wait for the next enable and the panel
	 * would keep the card's picture.
	 */
	decon_wait_frame_end(priv, true);
}

static int decon_pipe_check(struct drm_simple_display_pipe *pipe, struct drm_plane_state *plane_state,
			    struct drm_crtc_state *crtc_state)
{
	struct drm_framebuffer *fb = plane_state->fb;
	int ret;

	ret = drm_atomic_helper_check_plane_state(plane_state, crtc_state, DRM_PLANE_NO_SCALING,
						  DRM_PLANE_NO_SCALING, false, false);
	if (ret || !fb || !plane_state->visible)
		return ret;

	/* GF0 fetches from the buffer's top-left corner, a whole panel's worth */
	if (plane_state->src.x1 || plane_state->src.y1)
		return -EINVAL;
	if (fb->width < DECON_PANEL_WIDTH || fb->height < DECON_PANEL_HEIGHT)
		return -EINVAL;
	if (fb->pitches[0] % 4 || fb->pitches[0] > DECON_MAX_PITCH)
		return -EINVAL;
	return 0;
}

static void decon_pipe_update(struct drm_simple_display_pipe *pipe, struct drm_plane_state *old_state)
{
	struct decon_priv *priv = pipe_to_decon(pipe);
	struct drm_plane_state *state = pipe->plane.state;
	struct drm_crtc *crtc = &pipe->crtc;
	struct drm_pending_vblank_event *event;
	unsigned long flags;

	/* an inactive CRTC keeps the black that the disable scanned out */
	if (state->fb && state->visible && crtc->state->active) {
		struct drm_framebuffer *fb = state->fb;
		u32 in_con = priv->boot_in_con & ~IN_CON_FORMAT;

		if (fb->format->format != DRM_FORMAT_ARGB8888)
			in_con |= IN_CON_XRGB;
		decon_scanout(priv, (u32)drm_fb_dma_get_gem_addr(fb, state, 0), in_con,
			      DECON_SRC_SIZE_HEIGHT | (fb->pitches[0] / 4));
	}
	/* one frame takes the new registers, the next one shows them whole */
	decon_kick(priv, 2);

	event = crtc->state->event;
	if (!event)
		return;
	crtc->state->event = nullptr;
	spin_lock_irqsave(&crtc->dev->event_lock, flags);
	if (drm_crtc_vblank_get(crtc) == 0)
		drm_crtc_arm_vblank_event(crtc, event);
	else
		drm_crtc_send_vblank_event(crtc, event);
	spin_unlock_irqrestore(&crtc->dev->event_lock, flags);
}

static int decon_pipe_enable_vblank(struct drm_simple_display_pipe *pipe)
{
	struct decon_priv *priv = pipe_to_decon(pipe);
	unsigned long flags;

	spin_lock_irqsave(&priv->trig_lock, flags);
	priv->vblank_on = true;
	spin_unlock_irqrestore(&priv->trig_lock, flags);
	decon_kick(priv, 1);
	return 0;
}

static void decon_pipe_disable_vblank(struct drm_simple_display_pipe *pipe)
{
	struct decon_priv *priv = pipe_to_decon(pipe);
	unsigned long flags;

	/* the next frame start may mask the trigger */
	spin_lock_irqsave(&priv->trig_lock, flags);
	priv->vblank_on = false;
	spin_unlock_irqrestore(&priv->trig_lock, flags);
}

const struct drm_simple_display_pipe_funcs decon_pipe_funcs = {
	.enable = decon_pipe_enable,
	.disable = decon_pipe_disable,
	.check = decon_pipe_check,
	.update = decon_pipe_update,
	.enable_vblank = decon_pipe_enable_vblank,
	.disable_vblank = decon_pipe_disable_vblank,
};

irqreturn_t decon_irq(int irq, void *arg)
{
	struct drm_device *drm = static_cast<struct drm_device *>(arg);
	struct decon_priv *priv = drm_to_decon(drm);
	u8 __iomem *decon = (u8 __iomem *)priv->decon0_regs;
	u32 status;
	bool may_mask;

	/* the bootloader may have enabled frame end and underrun too: ack them all */
	status = readl(decon + DECON_IRQ_STATUS) & DECON_IRQ_ACK;
	if (!status)
		return IRQ_NONE;
	writel(status, decon + DECON_IRQ_STATUS);
	if (!(status & DECON_IRQ_FRAME_START))
		return IRQ_HANDLED;

	drm_crtc_handle_vblank(&priv->dsi_pipe.crtc);

	spin_lock(&priv->trig_lock);
	if (priv->frames_left)
		priv->frames_left--;
	may_mask = !priv->frames_left && decon_psr();
	/* an update still waiting to be taken needs one more frame start */
	if (may_mask && !priv->vblank_on && !priv->trig_masked && !readl(decon + DECON_SHADOW_UPDATE))
		decon_trigger_mask(priv, true);
	spin_unlock(&priv->trig_lock);

	decon_check_errors(priv, "at a frame start");

	spin_lock(&priv->trig_lock);
	if (priv->holding)
		priv->frames_in_hold++;
	spin_unlock(&priv->trig_lock);
	return IRQ_HANDLED;
}

int decon_pm_suspend(struct device *dev)
{
	struct decon_priv *priv = static_cast<struct decon_priv *>(dev_get_drvdata(dev));
	unsigned long flags;

	/* without the frame interrupt nothing acknowledges a frame: the boot picture runs on */
	if (!priv->frame_irq_on)
		return 0;

	spin_lock_irqsave(&priv->trig_lock, flags);
	priv->suspended = true;
	if (!priv->trig_masked)
		decon_trigger_mask(priv, true);
	spin_unlock_irqrestore(&priv->trig_lock, flags);

	/* sleep is never refused: a frame that hangs only warns */
	if (decon_wait_frame_end(priv, false))
		dev_warn(dev, "a frame did not end in 50 ms before sleep\n");
	return 0;
}

int decon_pm_resume(struct device *dev)
{
	struct decon_priv *priv = static_cast<struct decon_priv *>(dev_get_drvdata(dev));
	unsigned long flags;

	if (!priv->frame_irq_on)
		return 0;

	spin_lock_irqsave(&priv->trig_lock, flags);
	priv->suspended = false;
	if (priv->trig_masked && !priv->holding && decon_frames_wanted(priv))
		decon_trigger_mask(priv, false);
	spin_unlock_irqrestore(&priv->trig_lock, flags);
	return 0;
}
