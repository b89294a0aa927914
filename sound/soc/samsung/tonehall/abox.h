/* SPDX-License-Identifier: GPL-2.0 */
/* Exynos 9820 ABOX driven from the AP: state shared by the module's files. */
#pragma once

#include <linux/completion.h>
#include <linux/device.h>
#include <linux/hrtimer.h>
#include <linux/io.h>
#include <linux/irqreturn.h>
#include <linux/mutex.h>
#include <linux/sizes.h>
#include <linux/spinlock.h>
#include <linux/types.h>
#include <sound/soc.h>

struct regmap;
struct pinctrl;
struct pinctrl_state;
struct iommu_domain;
struct dentry;

#define ABOX_NUM_QCH 26
#define ABOX_NUM_DMA 3
#define ABOX_TAP_EVENTS 4096
#define ABOX_UL_BUF_BYTES (4 * 1024 * 1024)

/* SFR */
#define ABOX_IP_INDEX 0x0000
#define ABOX_IP_INDEX_ABOX 0x41424F58
#define ABOX_SYSPOWER_CTRL 0x0010
#define ABOX_SYSPOWER_STATUS 0x0014
#define ABOX_UAIF_ENABLE 0x0038
#define ABOX_ROUTE_CTRL0 0x0040
#define ABOX_ROUTE_CTRL1 0x0044
#define ABOX_ROUTE_CTRL2 0x0048
#define ABOX_UAIF_CTRL0(n) (0x0500 + 0x10 * (n))
#define ABOX_UAIF_CTRL1(n) (0x0504 + 0x10 * (n))
#define ABOX_UAIF1_EXTRA 0x0294

/* DMA engine blocks: RDMA n and WDMA n at their base + 0x100 * n */
#define ABOX_RDMA_BASE 0x1000
#define ABOX_WDMA_BASE 0x3000
/* Where the IOMMU puts each engine's buffer: RDMA n and WDMA n one MiB apart from their bases. */
#define ABOX_RDMA_IOVA 0x91000000u
#define ABOX_WDMA_IOVA 0x92000000u
#define ABOX_DSP_PC 0x507C

static inline u32 abox_dma_reg(bool wdma, u32 n)
{
	return (wdma ? ABOX_WDMA_BASE : ABOX_RDMA_BASE) + 0x100 * n;
}

static inline u32 abox_dma_iova(u32 reg)
{
	u32 n = (reg & 0xF00) >> 8;

	return (reg >= ABOX_WDMA_BASE ? ABOX_WDMA_IOVA : ABOX_RDMA_IOVA) + n * SZ_1M;
}

/* DMA engine block, relative to its base */
#define ABOX_DMA_CTRL0 0x00
#define ABOX_DMA_BUF_START 0x08
#define ABOX_DMA_BUF_END 0x0C
#define ABOX_DMA_PERIOD 0x10
#define ABOX_DMA_START_POS 0x14
#define ABOX_DMA_VOLUME 0x18
#define ABOX_DMA_STATUS 0x30
#define ABOX_DMA_ENABLE BIT(0)
#define ABOX_DMA_RUNNING BIT(31)

/* CMU_AUD */
#define CMU_PLL_AUD0_LOCKTIME 0x0000
#define CMU_PLL_AUD0_CON0 0x0120
#define CMU_PLL_AUD0_CON3 0x012C
#define CMU_OPTION 0x0800
#define CMU_UAIF_DIV(n) (0x182C + 4 * (n))
#define CMU_DIV_BUSY BIT(16)
#define ABOX_AUDIF_HZ 73728000UL

struct abox_data;

struct abox_dma {
	struct abox_data *abox;
	u32 reg;
	struct snd_pcm_substream *substream;
	struct hrtimer timer;
	u64 period_ns;
	u32 pos;
	bool hw_seen;
	u32 fmt;
	u32 iova;
	u64 mapped;
	bool shared;
};

struct abox_tap_event {
	u32 time_us;
	u32 status;
	u32 hash;
	s32 owed;
	u32 code;
};

struct abox_data {
	struct device *dev;
	void __iomem *sfr;
	void __iomem *cmu;
	struct regmap *pmu;
	struct pinctrl *pinctrl;
	struct pinctrl_state *pins_active;
	struct pinctrl_state *pins_idle;
	struct abox_dma dma[ABOX_NUM_DMA];
	u32 qch[ABOX_NUM_QCH];
	u32 qch_option;
	bool qch_saved;
	bool qch_logged;

	/* call-downlink tap and uplink trace */
	struct snd_pcm_substream *tap_substream;
	struct hrtimer tap_timer;
	u64 tap_tbase;
	u32 tap_pos;
	u32 tap_acc;
	s32 tap_src_off;
	u32 tap_hash;
	bool tap_changed;
	u64 tap_sync;
	s64 tap_sent;
	struct abox_tap_event *tap_events;
	u32 tap_nevents;
	spinlock_t tap_lock;
	u8 *ul_buf;
	u64 ul_len;
	u32 ul_ring;
	u32 ul_pos;
	spinlock_t ul_lock;

	/* uplink gateway */
	spinlock_t gw_lock;
	bool ul_switch;
	bool gw_on;
	u32 gw_saved[5];

	u32 uaif_fmt[2];

	/* firmware mode */
	struct iommu_domain *domain;
	void __iomem *sram;
	u64 sram_size;
	void __iomem *timer;
	void __iomem *sysreg;
	void __iomem *gicd;
	void __iomem *gicc;
	void *dram;
	phys_addr_t dram_phys;
	int irq;
	struct device *card_dev;
	bool fw_running;
	bool in_call;
	bool ap_owns;
	u32 uaif0_div_saved;
	u8 ack_mask;
	u32 acks_sent;
	void *call_buf;
	dma_addr_t call_buf_dma;
	struct completion boot_done;
	u32 fw_version;
	spinlock_t ipc_lock;
	u32 rx_count;
	/* one firmware command at a time: boot, stop, call, hangup, ctl, sfr, spk, tone */
	struct mutex fw_lock;

	struct dentry *debugfs;
};

extern int trace;
extern bool gw_ul_trace;
extern unsigned int gw_sifs_cnt;
extern unsigned int gw_asrc_is;
extern int gw_bridge;
extern unsigned int gw_tap_lead;
extern unsigned int gw_tap_mode;
extern bool gw_tap_trace;

static inline void __iomem *abox_sfr(struct abox_data *abox, u32 off) { return (u8 __iomem *)abox->sfr + off; }
static inline void __iomem *abox_cmu(struct abox_data *abox, u32 off) { return (u8 __iomem *)abox->cmu + off; }
static inline u32 abox_readl(struct abox_data *abox, u32 off) { return readl(abox_sfr(abox, off)); }
static inline void abox_writel(struct abox_data *abox, u32 off, u32 v) { writel(v, abox_sfr(abox, off)); }
static inline void abox_rmw(struct abox_data *abox, u32 off, u32 clear, u32 set)
{
	abox_writel(abox, off, (abox_readl(abox, off) & ~clear) | set);
}

/* A trace step: an information line while the trace parameter is set. */
__printf(2, 3) void abox_trace(struct abox_data *abox, const char *fmt, ...);
/* Waits for a CMU_AUD divider to take its new value. */
int abox_cmu_div_wait(struct abox_data *abox, u32 off);

/* abox_dma.cpp */
extern const struct snd_soc_component_driver abox_component;
void abox_dma_init(struct abox_data *abox);
void abox_timers_cancel(struct abox_data *abox);

/* abox_uaif.cpp */
extern struct snd_soc_dai_driver abox_dais[4];

/* abox_fw.cpp: firmware mode, the call path and the gateway */
#define ABOX_SRAM_IOVA 0x18D00000
#define ABOX_CALL_BUF_BYTES 0x60000
#define ABOX_CALL_PIECE 0x10000

struct abox_call_dma {
	u8 wdma;
	u8 index;
	u8 channels;
	u8 bits;
	u32 rate;
};
extern const struct abox_call_dma abox_call_dmas[6];

int abox_fw_probe(struct abox_data *abox);
int abox_fw_boot(struct abox_data *abox);
void abox_fw_stop(struct abox_data *abox);
int abox_fw_download(struct abox_data *abox);
void abox_fw_cores(struct abox_data *abox, bool on);
int abox_fw_call_start(struct abox_data *abox);
void abox_fw_call_stop(struct abox_data *abox);
int abox_fw_call_pcm(struct abox_data *abox, const struct abox_call_dma *d, bool on);
void abox_gw_update(struct abox_data *abox);
bool abox_dma_fw_owned(struct abox_data *abox, struct abox_dma *dma);
u32 abox_call_iova(const struct abox_call_dma *d);
extern const struct snd_kcontrol_new abox_controls[2];
void abox_fw_debugfs(struct abox_data *abox);
/* abox_tap.cpp: the call-downlink tap and the uplink trace */
enum hrtimer_restart abox_tap_timer(struct hrtimer *timer);
void abox_tap_debugfs(struct abox_data *abox);

/* abox_call.cpp */
void abox_call_buf_release(void *data);
/* Position in bytes from an engine's STATUS word. */
static inline u32 abox_status_pos(u32 status) { return ((status & 0xFFF) + ((status >> 12) & 0xFFFF)) * 16; }

/* abox_ipc.cpp: the queues in the firmware's DRAM and the ABOX GIC */
#define ABOX_IPC_MSG_WORDS 191
#define ABOX_IPC_MSG_BYTES 764

struct abox_ipc_msg {
	u32 w[ABOX_IPC_MSG_WORDS];
};

void abox_ipc_reset(struct abox_data *abox);
void abox_gic_init(struct abox_data *abox);
int abox_fw_send(struct abox_data *abox, const struct abox_ipc_msg *msg, u32 arg0, u32 arg1);
int abox_fw_send_retry(struct abox_data *abox, const struct abox_ipc_msg *msg, u32 arg0, u32 arg1);
int abox_fw_control(struct abox_data *abox, u32 id, u32 value);
irqreturn_t abox_gic_irq(int irq, void *data);
void abox_ipc_indexes(struct abox_data *abox, bool tx, u32 *rd, u32 *wr);
