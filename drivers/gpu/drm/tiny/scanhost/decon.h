/*
 * scanhost: DECON0 of the Exynos 9820 taken over from the bootloader, the
 * DSI host of its panel, and the DRM card built on top.
 */
#pragma once

#include <drm/drm_device.h>
#include <drm/drm_mipi_dsi.h>
#include <drm/drm_print.h>
#include <drm/drm_simple_kms_helper.h>
#include <linux/interrupt.h>
#include <linux/io.h>
#include <linux/mutex.h>
#include <linux/spinlock.h>
#include <linux/types.h>

/* DECON0 */
#define DECON_CTRL 0x0000
#define DECON_CTRL_RUNNING 0x113 /* bits 0, 1, 4 and 8 */
#define DECON_CTRL_IDLE BIT(5)
#define DECON_CTRL_STARTED BIT(4)
#define DECON_IRQ_EN 0x0040
#define DECON_IRQ_EN_FRAME_START BIT(12)
#define DECON_IRQ_STATUS 0x004c
#define DECON_IRQ_FRAME_START BIT(12)
#define DECON_IRQ_ACK 0x3010
#define DECON_ERR_STATUS 0x0050
#define DECON_ERR_BITS 0x110
#define DECON_SHADOW_UPDATE 0x0060
#define DECON_SHADOW_REQUEST BIT(31)
#define DECON_TRIGGER 0x0070
#define DECON_TRIGGER_HW BIT(0)
#define DECON_TRIGGER_MASK BIT(4)
#define DECON_TE_COUNT 0x0078
#define DECON_FRAME_SIZE 0x0200
#define DECON_WIN_ENABLE 0x0214
#define DECON_WIN_CHANNEL 0x0218
#define DECON_PATH 0x0270
#define DECON_FRAME_COUNT 0x02a0

#define DECON_WINDOWS 6

/* IDMA channel GF0 */
#define IN_CON 0x08
#define IN_CON_FORMAT 0x1f800
#define IN_CON_XRGB BIT(13)
#define IDMA_SRC_SIZE 0x10
#define IDMA_IMG_SIZE 0x18
#define IDMA_BASE_ADDR 0x40

/* DSIM */
#define DSIM_INT_STATUS 0x50
#define DSIM_INT_ERRORS 0x08f80000
#define DSIM_HDR_FIFO 0x58
#define DSIM_PAYLOAD_FIFO 0x5c
#define DSIM_RX_FIFO 0x60
#define DSIM_FIFOCTRL 0x68
#define FIFOCTRL_PAYLOAD_FULL BIT(9)
#define FIFOCTRL_HDR_EMPTY BIT(10)
#define FIFOCTRL_HDR_FULL BIT(11)

/* 1080 x 2280, height in the high half */
#define DECON_PANEL_SIZE 0x08e80438
#define DECON_BOOT_FB_SIZE (1080 * 2280 * 4)

struct drm_bridge;
struct drm_pending_vblank_event;

struct decon_priv {
	struct drm_device drm;
	struct drm_simple_display_pipe dsi_pipe;
	struct drm_simple_display_pipe dp_pipe;
	struct drm_bridge *dp_bridge;
	void __iomem *decon2_regs;
	void __iomem *dp_idma_regs;
	void __iomem *dp_dpp_regs;
	int dp_irq;
	bool dp_running;
	struct drm_pending_vblank_event *dp_event;
	u32 saved_path;

	void __iomem *decon0_regs;
	void __iomem *idma_regs;
	void __iomem *dsim_regs;
	u32 window;
	int frame_irq;
	/* frame_irq requested by the attach; the sleep callbacks act only then */
	bool frame_irq_on;

	spinlock_t trig_lock;
	u32 frames_left;
	bool vblank_on;
	bool trig_masked;
	bool holding;
	bool suspended;
	u32 frames_in_hold;

	struct mipi_dsi_host dsi_host;
	struct mutex xfer_lock;
	bool regs_dumped;
	bool registered;

	void *boot_fb;
	u32 boot_addr;
	u32 boot_in_con;
	u32 boot_src_size;
};

static inline struct decon_priv *host_to_decon(struct mipi_dsi_host *host)
{
	return container_of(host, struct decon_priv, dsi_host);
}

static inline struct device *decon_dev(struct decon_priv *priv)
{
	return priv->drm.dev;
}

extern const struct mipi_dsi_host_ops decon_dsi_host_ops;

/* The psr module parameter, read at every use. */
bool decon_psr(void);

/* Frames due, a vblank client waiting, or psr off: the trigger has to run. trig_lock held. */
static inline bool decon_frames_wanted(struct decon_priv *priv)
{
	return priv->frames_left || priv->vblank_on || !decon_psr();
}

void decon_print_regs(struct decon_priv *priv, struct drm_printer *p, const char *prefix);
void decon_check_errors(struct decon_priv *priv, const char *when);
/*
 * Waits up to 50 ms for the frame in flight to end and, with update_taken,
 * for a frame that took the pending shadow update; 0 or -ETIMEDOUT.
 */
int decon_wait_frame_end(struct decon_priv *priv, bool update_taken);
/* Sets or clears DECON_TRIGGER's mask bit; trig_lock held. */
void decon_trigger_mask(struct decon_priv *priv, bool mask);

extern const struct drm_driver decon_driver;
extern const uint32_t decon_formats[2];
extern const struct drm_simple_display_pipe_funcs decon_pipe_funcs;
extern const struct drm_simple_display_pipe_funcs decon_dp_pipe_funcs;

static inline struct decon_priv *drm_to_decon(struct drm_device *drm)
{
	return container_of(drm, struct decon_priv, drm);
}

int decon_dsi_attach(struct mipi_dsi_host *host, struct mipi_dsi_device *dsi);
int decon_dsi_detach(struct mipi_dsi_host *host, struct mipi_dsi_device *dsi);
/* Shuts the registered card's outputs down. */
void decon_drm_shutdown(struct decon_priv *priv);

irqreturn_t decon_irq(int irq, void *arg);
irqreturn_t decon2_irq(int irq, void *arg);
/* Stops DECON2 and gives DECON0's path back. */
void decon2_stop(struct decon_priv *priv);
int decon_pm_suspend(struct device *dev);
int decon_pm_resume(struct device *dev);
