// The DisplayPort pipe on DECON2, CRTC 1: edgelink powers, trains and
// starts the link, then DECON2 scans the plane out through the DisplayPort
// IDMA channel and DPP, continuously, until the pipe is disabled.
#include "decon.h"
#include "edgelink.h"

#include <drm/drm_atomic_helper.h>
#include <drm/drm_fb_dma_helper.h>
#include <drm/drm_fourcc.h>
#include <drm/drm_framebuffer.h>
#include <drm/drm_vblank.h>
#include <linux/delay.h>
#include <linux/iopoll.h>

// Drives the DisplayPort output. Enable first asks edgelink to power, train and start the link for
// the adjusted mode. It then programs the DisplayPort IDMA channel and the DPP, including the
// scaler coefficient tables, points DECON2 at the plane, and takes over DECON0's path field after
// saving its old value. A plane update rewrites the scanout registers and requests a shadow
// update. The page-flip event is held in dp_event until decon2_irq sees a frame start after DECON2
// has latched the request. dp_running records a successful start and is tested by disable and
// update; disable sends any held event, stops DECON2, restores the saved path and powers edgelink
// down.
#define DECON2_SHADOW_REQUEST 0x80000010
#define DECON2_START_TIMEOUT_US 20000
#define DECON2_STOP_TIMEOUT_US 100000
#define DECON2_SHADOW_TIMEOUT_US 50000
#define DECON_PATH_MASK 0x7

#define IDMA_SRC_POS 0x14
#define IN_CON_DP_ARGB 0x02000000
#define IN_CON_DP_XRGB 0x02002000

/* Scaler coefficients: 9 phases, each summing to 512. */
static const s16 vgrfs_h_coef[9][8] = {
	{0, 0, 0, 512, 0, 0, 0, 0},
	{-2, 8, -25, 509, 30, -9, 2, -1},
	{-4, 14, -46, 499, 64, -19, 5, -1},
	{-5, 20, -62, 482, 101, -30, 8, -2},
	{-6, 23, -73, 458, 142, -41, 12, -3},
	{-6, 25, -80, 429, 185, -53, 15, -3},
	{-6, 26, -83, 395, 228, -63, 19, -4},
	{-6, 25, -82, 357, 273, -71, 21, -5},
	{-5, 23, -78, 316, 316, -78, 23, -5},
};

// Four-tap vertical counterpart of the horizontal table, with the same 9 phases; every row also
// sums to 512.
static const s16 vgrfs_v_coef[9][4] = {
	{0, 512, 0, 0},
	{-15, 508, 20, -1},
	{-25, 495, 45, -3},
	{-31, 473, 75, -5},
	{-33, 443, 110, -8},
	{-33, 408, 148, -11},
	{-31, 367, 190, -14},
	{-27, 324, 234, -19},
	{-23, 279, 279, -23},
};

static inline struct decon_priv *dp_pipe_to_decon(struct drm_simple_display_pipe *pipe)
{
	return container_of(pipe, struct decon_priv, dp_pipe);
}

// Clears the clear bits and then ORs in set, with no lock taken.
static void rmw(void __iomem *base, u32 reg, u32 clear, u32 set)
{
	u8 __iomem *addr = (u8 __iomem *)base + reg;

	writel((readl(addr) & ~clear) | set, addr);
}

/* Steps 15 to 21: where the plane's pixels come from. */
static void decon_dp_scanout(struct decon_priv *priv, struct drm_plane_state *state)
{
	u8 __iomem *idma = (u8 __iomem *)priv->dp_idma_regs;
	u8 __iomem *dpp = (u8 __iomem *)priv->dp_dpp_regs;
	struct drm_framebuffer *fb = state->fb;
	u32 w = drm_rect_width(&state->dst), h = drm_rect_height(&state->dst);
	// Width goes in the low half and height in the high half, the same packing as
	// DECON_PANEL_SIZE.
	u32 img = w | h << 16;

	// src is 16.16 fixed point, so the shift keeps whole pixels and drops any fraction.
	writel((u32)(state->src.x1 >> 16) | (u32)(state->src.y1 >> 16) << 16, idma + IDMA_SRC_POS);
	// The pitch divided by 4 is the line length in 32-bit pixels. Check guarantees it is a
	// multiple of 4 and at most 0xffff, so it cannot spill into the height half.
	writel(fb->pitches[0] / 4 | fb->height << 16, idma + IDMA_SRC_SIZE);
	writel(img, idma + IDMA_IMG_SIZE);
	writel(img, dpp + 0x18);
	writel(img, dpp + 0x2c);
	writel((u32)drm_fb_dma_get_gem_addr(fb, state, 0), idma + IDMA_BASE_ADDR);
	// Any format other than ARGB8888 gets the XRGB setting.
	writel(fb->format->format == DRM_FORMAT_ARGB8888 ? IN_CON_DP_ARGB : IN_CON_DP_XRGB, idma + IN_CON);
}

// Order: interrupts off, then the window enable bit 16 that enable sets is cleared and latched
// with a shadow request. The run bit is then cleared, and STARTED is polled every 100 us for up to
// 100 ms. A stop that times out is only logged. DECON0's low three path bits are restored from
// saved_path regardless.
void decon2_stop(struct decon_priv *priv)
{
	u8 __iomem *decon2 = (u8 __iomem *)priv->decon2_regs;
	u8 __iomem *decon0 = (u8 __iomem *)priv->decon0_regs;
	u32 val;

	writel(0, decon2 + DECON_IRQ_EN);
	rmw(decon2, DECON_WIN_ENABLE, BIT(16), 0);
	writel(DECON2_SHADOW_REQUEST, decon2 + DECON_SHADOW_UPDATE);
	rmw(decon2, DECON_CTRL, BIT(0), 0);
	if (readl_poll_timeout(decon2 + DECON_CTRL, val, !(val & DECON_CTRL_STARTED), 100, DECON2_STOP_TIMEOUT_US))
		drm_err(&priv->drm, "DECON2 did not stop (%08x)\n", val);
	rmw(decon0, DECON_PATH, DECON_PATH_MASK, priv->saved_path & DECON_PATH_MASK);
}

// If edgelink fails, nothing is programmed and dp_running stays false, so disable touches no
// hardware and update sends its events at once. The setup order is: IDMA and DPP with their
// coefficient tables, scanout, DECON2 size, trigger and interrupt enables, DECON0's path switched
// to 2 with the old value saved, and finally the window and run bits with a shadow request. If
// STARTED does not appear within 20 ms, DECON2 and edgelink are both stopped again.
static void decon_dp_enable(struct drm_simple_display_pipe *pipe, struct drm_crtc_state *crtc_state,
			    struct drm_plane_state *plane_state)
{
	struct decon_priv *priv = dp_pipe_to_decon(pipe);
	const struct drm_display_mode *mode = &crtc_state->adjusted_mode;
	u8 __iomem *decon2 = (u8 __iomem *)priv->decon2_regs;
	u8 __iomem *decon0 = (u8 __iomem *)priv->decon0_regs;
	u8 __iomem *idma = (u8 __iomem *)priv->dp_idma_regs;
	u8 __iomem *dpp = (u8 __iomem *)priv->dp_dpp_regs;
	u32 h = mode->hdisplay, v = mode->vdisplay;
	u32 val;

	if (edgelink_stream_on(priv->dp_bridge, mode))
		return;

	rmw(idma, 0x04, GENMASK(2, 0) | GENMASK(10, 4), BIT(0));
	rmw(idma, 0x00, BIT(9), 0);
	writel(0, idma + 0x58);
	rmw(idma, 0x0c, 0, GENMASK(31, 24));
	rmw(dpp, 0x04, BIT(0) | BIT(1) | BIT(6), BIT(0));
	rmw(dpp, 0x00, GENMASK(10, 8), 0);
	writel(0, dpp + 0xa54);
	rmw(dpp, 0xd00, GENMASK(1, 0), 1);
	writel(0x00100000, dpp + 0x44);
	writel(0x00100000, dpp + 0x48);
	// Tap t of phase i is written at base + 0x24*t + 4*i, so each tap has its own 9-word column.
	// Example: horizontal tap 2 of phase 3 goes to 0x290 + 0x48 + 0xc = 0x2e4. Each table goes
	// into two banks, and the s32 cast sign-extends negative coefficients.
	for (u32 i = 0; i < 9; i++)
		for (u32 t = 0; t < 8; t++) {
			writel((u32)(s32)vgrfs_h_coef[i][t], dpp + 0x290 + 0x24 * t + 4 * i);
			writel((u32)(s32)vgrfs_h_coef[i][t], dpp + 0x490 + 0x24 * t + 4 * i);
		}
	for (u32 i = 0; i < 9; i++)
		for (u32 t = 0; t < 4; t++) {
			writel((u32)(s32)vgrfs_v_coef[i][t], dpp + 0x200 + 0x24 * t + 4 * i);
			writel((u32)(s32)vgrfs_v_coef[i][t], dpp + 0x400 + 0x24 * t + 4 * i);
		}
	writel(0, dpp + 0x600);
	writel(0, dpp + 0x08);
	decon_dp_scanout(priv, plane_state);

	writel(readl(decon2 + 0xf0) & 0xeefeeeee, decon2 + 0xf0);
	writel(0x01110000, decon2 + 0x30);
	rmw(decon2, DECON_CTRL, BIT(8), 0);
	writel(h | v << 16, decon2 + DECON_FRAME_SIZE);
	writel(h | v << 16, decon2 + 0xa0);
	rmw(decon2, DECON_TRIGGER, 0, BIT(0));
	rmw(decon2, 0x130, GENMASK(6, 4), 0);
	rmw(decon2, 0x230, GENMASK(7, 0) | GENMASK(25, 24), BIT(3));
	writel(h | v << 16, decon2 + 0x120);
	rmw(decon2, 0x12c, GENMASK(2, 0), 5);
	rmw(decon2, DECON_CTRL, BIT(0) | BIT(20), 0);
	writel(0x3000, decon2 + DECON_IRQ_STATUS);
	writel(0x110, decon2 + DECON_ERR_STATUS);
	writel(0x1001, decon2 + DECON_IRQ_EN);

	// Read before the path is overwritten; decon2_stop restores only its low three bits.
	priv->saved_path = readl(decon0 + DECON_PATH);
	rmw(decon0, DECON_PATH, DECON_PATH_MASK, 2);
	writel(0x102, decon0 + 0x10c0);
	writel(0, decon0 + 0x10c4);
	writel(0, decon0 + 0x10c8);
	writel((h - 1) | (v - 1) << 16, decon0 + 0x10cc);
	writel(0, decon0 + 0x10d8);

	rmw(decon2, DECON_WIN_CHANNEL, GENMASK(18, 16), 1u << 16);
	rmw(decon2, DECON_WIN_ENABLE, BIT(17), BIT(16));
	rmw(decon2, DECON_CTRL, 0, BIT(0) | BIT(1));
	writel(DECON2_SHADOW_REQUEST, decon2 + DECON_SHADOW_UPDATE);

	if (readl_poll_timeout(decon2 + DECON_CTRL, val, val & DECON_CTRL_STARTED, 10, DECON2_START_TIMEOUT_US)) {
		drm_err(&priv->drm, "DECON2 did not start (%08x)\n", val);
		decon2_stop(priv);
		edgelink_stream_off(priv->dp_bridge);
		return;
	}
	priv->dp_running = true;
	drm_info(&priv->drm, "DisplayPort: %s@%d\n", mode->name, drm_mode_vrefresh(mode));
	drm_crtc_vblank_on(&pipe->crtc);
}

// vblank is turned off before a held event is sent, and that event's vblank reference is dropped
// with it. The event goes out even if DECON2 never started. Hardware is stopped only when enable
// succeeded.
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
	if (priv->dp_running) {
		decon2_stop(priv);
		edgelink_stream_off(priv->dp_bridge);
		priv->dp_running = false;
	}
}

// Rejects scaling and requires the plane to cover the whole mode; states with no framebuffer or an
// invisible plane pass. The pitch must be a multiple of 4 and at most 0x3fffc, which keeps pitch/4
// within the 16-bit field that decon_dp_scanout packs.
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

// Only a running pipe with a visible framebuffer is reprogrammed. The event is sent at once if the
// pipe is not running, an event is already held, or no vblank reference can be taken. Otherwise it
// is held, with its reference, until decon2_irq sees the new buffer latched.
static void decon_dp_update(struct drm_simple_display_pipe *pipe, struct drm_plane_state *old_state)
{
	struct decon_priv *priv = dp_pipe_to_decon(pipe);
	struct drm_plane_state *state = pipe->plane.state;
	struct drm_crtc *crtc = &pipe->crtc;
	struct drm_pending_vblank_event *event;
	u8 __iomem *decon2 = (u8 __iomem *)priv->decon2_regs;
	unsigned long flags;
	u32 pending;

	if (priv->dp_running && state->fb && state->visible) {
		/* a request DECON2 has not taken yet would be overwritten half-way */
		if (readl_poll_timeout(decon2 + DECON_SHADOW_UPDATE, pending, !pending, 100, DECON2_SHADOW_TIMEOUT_US))
			drm_warn_once(&priv->drm, "DECON2 shadow update stuck: 0x%08x\n", pending);
		decon_dp_scanout(priv, state);
		writel(DECON2_SHADOW_REQUEST, decon2 + DECON_SHADOW_UPDATE);
	}

	event = crtc->state->event;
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

// Returns IRQ_NONE when no bit of DECON_IRQ_ACK is set; otherwise it writes the found bits back to
// the status register. Only a frame start counts a vblank and may complete the held flip.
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
