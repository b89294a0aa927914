// The DisplayPort pipe on DECON2, CRTC 1. Until edgelink offers its stream
// calls, the output never starts: enable leaves dp_running clear, so every
// page flip on it completes at once.
#include "decon.h"

#include <drm/drm_atomic_helper.h>
#include <drm/drm_framebuffer.h>
#include <drm/drm_vblank.h>

#define DECON2_SHADOW_REQUEST 0x80000010

static inline struct decon_priv *dp_pipe_to_decon(struct drm_simple_display_pipe *pipe)
{
	return container_of(pipe, struct decon_priv, dp_pipe);
}

static void decon_dp_enable(struct drm_simple_display_pipe *pipe, struct drm_crtc_state *crtc_state,
			    struct drm_plane_state *plane_state)
{
	/* no link to start DECON2 into: the output stays off */
}

static void decon_dp_disable(struct drm_simple_display_pipe *pipe)
{
	struct decon_priv *priv = dp_pipe_to_decon(pipe);
	struct drm_crtc *crtc = &pipe->crtc;
	unsigned long flags;

	drm_crtc_vblank_off(crtc);
	spin_lock_irqsave(&priv->drm.event_lock, flags);
	if (priv->dp_event) {
		drm_crtc_send_vblank_event(crtc, priv->dp_event);
		drm_crtc_vblank_put(crtc);
		priv->dp_event = nullptr;
	}
	spin_unlock_irqrestore(&priv->drm.event_lock, flags);
	priv->dp_running = false;
}

static int decon_dp_check(struct drm_simple_display_pipe *pipe, struct drm_plane_state *plane_state,
			  struct drm_crtc_state *crtc_state)
{
	struct drm_framebuffer *fb = plane_state->fb;
	const struct drm_display_mode *mode = &crtc_state->mode;
	int ret;

	ret = drm_atomic_helper_check_plane_state(plane_state, crtc_state, DRM_PLANE_NO_SCALING,
						  DRM_PLANE_NO_SCALING, false, false);
	if (ret || !fb || !plane_state->visible)
		return ret;
	if (drm_rect_width(&plane_state->dst) != mode->hdisplay ||
	    drm_rect_height(&plane_state->dst) != mode->vdisplay)
		return -EINVAL;
	if (fb->pitches[0] % 4 || fb->pitches[0] > 0x3fffc)
		return -EINVAL;
	return 0;
}

static void decon_dp_update(struct drm_simple_display_pipe *pipe, struct drm_plane_state *old_state)
{
	struct decon_priv *priv = dp_pipe_to_decon(pipe);
	struct drm_crtc *crtc = &pipe->crtc;
	struct drm_pending_vblank_event *event = crtc->state->event;
	unsigned long flags;

	if (!event)
		return;
	crtc->state->event = nullptr;
	spin_lock_irqsave(&priv->drm.event_lock, flags);
	if (!priv->dp_running || priv->dp_event || drm_crtc_vblank_get(crtc))
		drm_crtc_send_vblank_event(crtc, event);
	else
		priv->dp_event = event;
	spin_unlock_irqrestore(&priv->drm.event_lock, flags);
}

/* DECON2's frame interrupt is on whenever it runs. */
static int decon_dp_enable_vblank(struct drm_simple_display_pipe *pipe)
{
	return 0;
}

static void decon_dp_disable_vblank(struct drm_simple_display_pipe *pipe)
{
}

const struct drm_simple_display_pipe_funcs decon_dp_pipe_funcs = {
	.enable = decon_dp_enable,
	.disable = decon_dp_disable,
	.check = decon_dp_check,
	.update = decon_dp_update,
	.enable_vblank = decon_dp_enable_vblank,
	.disable_vblank = decon_dp_disable_vblank,
};

irqreturn_t decon2_irq(int irq, void *arg)
{
	struct drm_device *drm = static_cast<struct drm_device *>(arg);
	struct decon_priv *priv = drm_to_decon(drm);
	u8 __iomem *decon2 = (u8 __iomem *)priv->decon2_regs;
	struct drm_crtc *crtc = &priv->dp_pipe.crtc;
	u32 status;

	status = readl(decon2 + DECON_IRQ_STATUS) & DECON_IRQ_ACK;
	if (!status)
		return IRQ_NONE;
	writel(status, decon2 + DECON_IRQ_STATUS);
	if (!(status & DECON_IRQ_FRAME_START))
		return IRQ_HANDLED;

	drm_crtc_handle_vblank(crtc);
	spin_lock(&drm->event_lock);
	/* the flip is done once DECON2 has latched the new buffer */
	if (priv->dp_event && !(readl(decon2 + DECON_SHADOW_UPDATE) & DECON2_SHADOW_REQUEST)) {
		drm_crtc_send_vblank_event(crtc, priv->dp_event);
		drm_crtc_vblank_put(crtc);
		priv->dp_event = nullptr;
	}
	spin_unlock(&drm->event_lock);
	return IRQ_HANDLED;
}
