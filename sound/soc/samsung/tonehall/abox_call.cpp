// SPDX-License-Identifier: GPL-2.0
/*
 * The voice-call path that the DSP firmware runs: its set-up messages, the
 * rate converters and routing words, the call buffer and the six call DMAs;
 * the uplink gateway that feeds the call from DAI 3; the two controls.
 */
#include <linux/delay.h>
#include <linux/dma-mapping.h>
#include <linux/iommu.h>
#include <linux/string.h>
#include <sound/soc.h>

#include "abox.h"

// Each entry is {wdma, index, channels, bits, rate}, and entry i gets 64 KiB piece i of the call
// buffer at its engine's IOVA. For example, {1, 2, 4, 16, 32000} is WDMA 2: abox_dma_reg gives
// 0x3200 and abox_dma_iova gives 0x92000000 + 2 MiB = 0x92200000. Six pieces of 0x10000 fill
// ABOX_CALL_BUF_BYTES (0x60000).
const struct abox_call_dma abox_call_dmas[6] = {
	{0, 4, 2, 16, 32000}, {1, 2, 4, 16, 32000}, {1, 3, 2, 32, 48000},
	{1, 4, 4, 32, 48000}, {1, 7, 4, 16, 48000}, {0, 7, 4, 32, 48000},
};

// Each entry goes as w3 of set-up command 16 + j, so the 14 entries cover commands 16 to 29.
static const u8 abox_sif_width[14] = {24, 32, 24, 16, 16, 24, 24, 32, 16, 16, 24, 16, 16, 16};

// Each id and value pair is sent through abox_fw_control in table order during the call start, and
// the start stops at the first error.
static const struct {
	u32 id;
	u32 value;
} abox_call_controls[14] = {
	{218, 1}, {100, 1}, {101, 41}, {139, 1}, {197, 1}, {198, 14}, {145, 1},
	{206, 1}, {207, 16}, {121, 1}, {122, 37}, {148, 1}, {212, 1}, {213, 17},
};

static const struct {
	u8 kind; /* 1: converter block at 0x2000, 0: at 0x4000 */
	u8 index;
	u32 in_rate;
	u32 out_rate;
	u8 width;
	u8 extra;
} abox_call_asrc[8] = {
	{1, 10, 32000, 48000, 24, 1}, {1, 3, 48000, 48000, 24, 0}, {1, 2, 48000, 48000, 32, 0},
	{0, 6, 48000, 32000, 24, 0},  {0, 5, 48000, 48000, 24, 0}, {0, 4, 48000, 48000, 32, 0},
	{0, 3, 48000, 48000, 24, 0},  {0, 1, 48000, 48000, 24, 0},
};

// These words are written in table order after the converters. That order puts 0x0504 before
// 0x0500 and 0x0514 before 0x0510.
static const struct {
	u32 off;
	u32 val;
} abox_call_sfr[40] = {
	{0x0020, 0x00004444}, {0x0030, 0x7FFFFFFF}, {0x0034, 0x0000001F}, {0x0038, 0x0000000C},
	{0x0040, 0x00000020}, {0x0044, 0x08009188}, {0x0048, 0x00300000}, {0x0200, 0x04310842},
	{0x0204, 0x00067011}, {0x0210, 0x70130000}, {0x0214, 0xB498265A}, {0x0218, 0x04810800},
	{0x0220, 0x02000000}, {0x0224, 0x02000200}, {0x0228, 0x02000400}, {0x022C, 0x02000600},
	{0x0230, 0x02000800}, {0x0234, 0x02000A00}, {0x0238, 0x02000C00}, {0x023C, 0x02000E00},
	{0x0280, 0x02003000}, {0x0290, 0x000000FF}, {0x0300, 0x10001102}, {0x0304, 0x00000948},
	{0x0310, 0x12745630}, {0x0320, 0x02000000}, {0x0324, 0x02000200}, {0x0328, 0x02000400},
	{0x032C, 0x02000600}, {0x0330, 0x02000800}, {0x0334, 0x02000A00}, {0x0348, 0x02001200},
	{0x034C, 0x02001400}, {0x0350, 0x02001600}, {0x0354, 0x02001800}, {0x0358, 0x02001A00},
	{0x0504, 0x11857000}, {0x0500, 0x01000016}, {0x0514, 0x1B4DF7DF}, {0x0510, 0x01000017},
};

// CTRL1 and CTRL2 are the same offsets as ABOX_ROUTE_CTRL1 and ABOX_ROUTE_CTRL2.
#define ABOX_GW_CTRL1 0x0044
#define ABOX_GW_CTRL2 0x0048
#define ABOX_GW_SIFS_CNT 0x0298
#define ABOX_GW_ASRC_IS 0x4610
#define ABOX_GW_ASRC_IS_FRAC 0x4614
#define ABOX_GW_BRIDGE BIT(21)

// The index into this list matches the index into gw_saved, for both the save and the restore.
static const u32 abox_gw_regs[5] = {ABOX_GW_CTRL1, ABOX_GW_CTRL2, ABOX_GW_SIFS_CNT, ABOX_GW_ASRC_IS,
				    ABOX_GW_ASRC_IS_FRAC};

u32 abox_call_iova(const struct abox_call_dma *d)
{
	return abox_dma_iova(abox_dma_reg(d->wdma, d->index));
}

// It zeroes all 191 words, then puts the type in w0 and the command in w2.
static void abox_msg_init(struct abox_ipc_msg *m, u32 type, u32 cmd)
{
	memset(m, 0, sizeof(*m));
	m->w[0] = type;
	m->w[2] = cmd;
}

// The type is 3 for a WDMA and 2 for an RDMA. The engine index goes in w1 and w3 and as the first
// send argument, and sending uses the retrying path.
static int abox_call_dma_msg(struct abox_data *abox, const struct abox_call_dma *d, u32 cmd, u32 w4, u32 w5,
			     u32 w6)
{
	struct abox_ipc_msg m;

	abox_msg_init(&m, d->wdma ? 3 : 2, cmd);
	m.w[1] = d->index;
	m.w[3] = d->index;
	m.w[4] = w4;
	m.w[5] = w5;
	m.w[6] = w6;
	return abox_fw_send_retry(abox, &m, d->index, 0);
}

// The period word is 60 × channels × bits: 2 × 16 gives 1920 and 4 × 32 gives 7680. Start sends
// commands 11, 20 (IOVA, period, 4), 14 (rate, bits, channels), 16 and 17 with 1, stopping at the
// first error. Stop sends 17 with 0, then 15 and 12, and returns only the last result.
int abox_fw_call_pcm(struct abox_data *abox, const struct abox_call_dma *d, bool on)
{
	u32 period = 60 * d->channels * d->bits;
	int ret;

	if (!on) {
		abox_call_dma_msg(abox, d, 17, 0, 0, 0);
		abox_call_dma_msg(abox, d, 15, 0, 0, 0);
		return abox_call_dma_msg(abox, d, 12, 0, 0, 0);
	}
	ret = abox_call_dma_msg(abox, d, 11, 0, 0, 0);
	if (!ret)
		ret = abox_call_dma_msg(abox, d, 20, abox_call_iova(d), period, 4);
	if (!ret)
		ret = abox_call_dma_msg(abox, d, 14, d->rate, d->bits, d->channels);
	if (!ret)
		ret = abox_call_dma_msg(abox, d, 16, 0, 0, 0);
	if (!ret)
		ret = abox_call_dma_msg(abox, d, 17, 1, 0, 0);
	return ret;
}

// It unmaps the first `mapped` pieces in reverse order, then frees the whole buffer and clears
// call_buf so a later get allocates again.
static void abox_call_buf_free(struct abox_data *abox, int mapped)
{
	while (mapped--)
		iommu_unmap(abox->domain, abox_call_iova(&abox_call_dmas[mapped]), ABOX_CALL_PIECE);
	dma_free_coherent(abox->card_dev, ABOX_CALL_BUF_BYTES, abox->call_buf, abox->call_buf_dma);
	abox->call_buf = NULL;
}

// When a buffer exists, all six pieces are mapped, because a partial mapping is freed at once in
// abox_call_buf_get.
void abox_call_buf_release(void *data)
{
	struct abox_data *abox = (struct abox_data *)data;

	if (abox->call_buf)
		abox_call_buf_free(abox, ARRAY_SIZE(abox_call_dmas));
}

// A buffer that already exists is reused as it is. Allocation is made against card_dev, so it
// fails with -ENODEV until card_dev is set.
static int abox_call_buf_get(struct abox_data *abox)
{
	if (abox->call_buf)
		return 0;
	if (!abox->card_dev)
		return -ENODEV;
	abox->call_buf = dma_alloc_coherent(abox->card_dev, ABOX_CALL_BUF_BYTES, &abox->call_buf_dma, GFP_KERNEL);
	if (!abox->call_buf)
		return -ENOMEM;
	for (int i = 0; i < (int)ARRAY_SIZE(abox_call_dmas); i++) {
		int ret = iommu_map(abox->domain, abox_call_iova(&abox_call_dmas[i]),
				    abox->call_buf_dma + i * ABOX_CALL_PIECE, ABOX_CALL_PIECE,
				    IOMMU_READ | IOMMU_WRITE, GFP_KERNEL);
		if (ret) {
			/* A later start would take a half-mapped buffer for a whole one. */
			abox_call_buf_free(abox, i);
			return ret;
		}
	}
	return 0;
}

/* One configuration message of the call set-up; an error ends the start after a pause. */
static int abox_call_setup_send(struct abox_data *abox, u32 cmd, u32 w3, u32 w4)
{
	struct abox_ipc_msg m;

	abox_msg_init(&m, 10, cmd);
	m.w[3] = w3;
	m.w[4] = w4;
	int ret = abox_fw_send_retry(abox, &m, w3, w4);
	if (ret)
		msleep(20);
	return ret;
}

// It sends a type-1 message once, without the retry path.
static int abox_call_step(struct abox_data *abox, u32 cmd, u32 w3)
{
	struct abox_ipc_msg m;

	abox_msg_init(&m, 1, cmd);
	m.w[3] = w3;
	return abox_fw_send(abox, &m, w3, 0);
}

// The block is 0x2000 or 0x4000 plus index × 0x100. The ratio is 0x10000 when downconverting and
// 0x18000 otherwise, scaled by in/out in hundreds of Hz so ratio × rate stays within 32 bits. For
// {1, 10, 32000, 48000, 24, 1}: block 0x2A00, v = 0x18000 × 320 / 480 = 0x10000, width word
// 0x0090003C | (0xC0 - 0x40) = 0x009000BC.
static void abox_call_asrc_program(struct abox_data *abox)
{
	for (const auto &a : abox_call_asrc) {
		u32 b = (a.kind ? 0x2000 : 0x4000) + a.index * 0x100;
		u32 ratio = a.in_rate > a.out_rate ? 0x10000 : 0x18000;
		u32 v = ratio * (a.in_rate / 100) / (a.out_rate / 100);

		abox_writel(abox, b + 0x00, 0x0090003C | (((a.width * 8) & 0x7C0) - 0x40));
		abox_writel(abox, b + 0x10, ratio);
		abox_writel(abox, b + 0x14, ratio / 20);
		abox_writel(abox, b + 0x18, v);
		abox_writel(abox, b + 0x1C, v / 20);
		abox_writel(abox, b + 0x2C, a.extra * 64);
	}
}

// The order is: boot the firmware if needed, get and zero the call buffer, send set-up commands 1
// to 14 and 16 to 29, the 0x30 message, steps 0x50 and 0x60, the controls and step 0xA0. It then
// sets the UAIF0 divider, converters and SFR words and starts the six DMAs. in_call is set only
// after every step succeeds, so an error returns with in_call still false.
int abox_fw_call_start(struct abox_data *abox)
{
	struct abox_ipc_msg m;
	int ret;

	// A second start while a call is up returns -EALREADY.
	if (abox->in_call)
		return -EALREADY;
	if (!abox->fw_running) {
		ret = abox_fw_boot(abox);
		if (ret)
			return ret;
		msleep(20);
	}
	ret = abox_call_buf_get(abox);
	if (ret)
		return ret;
	memset(abox->call_buf, 0, ABOX_CALL_BUF_BYTES);

	for (u32 cmd = 1; cmd <= 14; cmd++) {
		ret = abox_call_setup_send(abox, cmd, 48000, 0);
		if (ret)
			return ret;
	}
	for (u32 j = 0; j < ARRAY_SIZE(abox_sif_width); j++) {
		// Only j = 1 is sent with 4 in w4, and every other entry with 2.
		ret = abox_call_setup_send(abox, 16 + j, abox_sif_width[j], j == 1 ? 4 : 2);
		if (ret)
			return ret;
	}
	abox_msg_init(&m, 10, 0x30);
	m.w[3] = 0x9000;
	ret = abox_fw_send_retry(abox, &m, 0x9000, 0);
	// The pause follows this message whether it succeeded or not.
	msleep(20);
	if (ret)
		return ret;

	ret = abox_call_step(abox, 0x50, 2);
	if (!ret)
		ret = abox_call_step(abox, 0x60, 0);
	for (size_t i = 0; !ret && i < ARRAY_SIZE(abox_call_controls); i++)
		ret = abox_fw_control(abox, abox_call_controls[i].id, abox_call_controls[i].value);
	if (!ret)
		ret = abox_call_step(abox, 0xA0, 0);
	if (ret)
		return ret;
	msleep(5);

	/* UAIF0 at 73.728 MHz / 32 for the call. */
	abox->uaif0_div_saved = readl(abox_cmu(abox, CMU_UAIF_DIV(0)));
	writel(31, abox_cmu(abox, CMU_UAIF_DIV(0)));
	abox_call_asrc_program(abox);
	for (const auto &r : abox_call_sfr)
		abox_writel(abox, r.off, r.val);
	for (const auto &d : abox_call_dmas) {
		ret = abox_fw_call_pcm(abox, &d, true);
		if (ret)
			return ret;
	}
	// The Call Active control reads this flag with READ_ONCE and without a lock.
	WRITE_ONCE(abox->in_call, true);
	dev_info(abox->dev, "call audio up\n");
	abox_gw_update(abox);
	return 0;
}

// It stops the DMAs in the reverse of their start order and ignores their errors, then sends step
// 0x50 with 0, where the start sent 2. in_call is cleared before abox_gw_update, so the gateway's
// saved words are not written back.
void abox_fw_call_stop(struct abox_data *abox)
{
	if (!abox->in_call)
		return;
	for (int i = ARRAY_SIZE(abox_call_dmas) - 1; i >= 0; i--)
		abox_fw_call_pcm(abox, &abox_call_dmas[i], false);
	msleep(5);
	abox_call_step(abox, 0x50, 0);
	writel(abox->uaif0_div_saved, abox_cmu(abox, CMU_UAIF_DIV(0)));
	WRITE_ONCE(abox->in_call, false);
	abox_gw_update(abox);
	dev_info(abox->dev, "call audio down\n");
}

// The gateway is wanted only when the switch is on, a call is up and DMA 2 has a substream.
// Switching on saves the five registers, then writes the SIFS count, the ASRC words, CTRL2 and
// finally CTRL1 with 3 in bits 7:4. gw_lock with interrupts off keeps the save and restore whole
// against concurrent callers.
void abox_gw_update(struct abox_data *abox)
{
	unsigned long flags;

	spin_lock_irqsave(&abox->gw_lock, flags);
	bool wanted = abox->ul_switch && abox->in_call && READ_ONCE(abox->dma[2].substream);
	if (wanted && !abox->gw_on) {
		for (int i = 0; i < 5; i++)
			abox->gw_saved[i] = abox_readl(abox, abox_gw_regs[i]);
		u32 ctrl2 = abox->gw_saved[1];
		// gw_bridge 1 sets the bridge bit, 0 clears it, and any other value keeps the saved bit.
		if (gw_bridge == 1)
			ctrl2 |= ABOX_GW_BRIDGE;
		else if (gw_bridge == 0)
			ctrl2 &= ~ABOX_GW_BRIDGE;
		abox_writel(abox, ABOX_GW_SIFS_CNT, gw_sifs_cnt);
		// A gw_asrc_is of 0 leaves both ASRC words as saved. The default 16384 writes a fraction
		// of 16384 / 20 = 819.
		if (gw_asrc_is) {
			abox_writel(abox, ABOX_GW_ASRC_IS, gw_asrc_is);
			abox_writel(abox, ABOX_GW_ASRC_IS_FRAC, gw_asrc_is / 20);
		}
		abox_writel(abox, ABOX_GW_CTRL2, ctrl2);
		abox_writel(abox, ABOX_GW_CTRL1, (abox->gw_saved[0] & ~GENMASK(7, 4)) | 0x30);
		abox->gw_on = true;
		dev_info(abox->dev, "call uplink: NSRC1 on SIFS2 (ctrl1 %08x ctrl2 %08x)\n", abox->gw_saved[0], ctrl2);
	} else if (!wanted && abox->gw_on) {
		/* At hang-up the call's registers are left as they are. */
		if (abox->in_call)
			for (int i = 0; i < 5; i++)
				abox_writel(abox, abox_gw_regs[i], abox->gw_saved[i]);
		abox->gw_on = false;
		dev_info(abox->dev, "call uplink: NSRC1 back on the mics\n");
	}
	spin_unlock_irqrestore(&abox->gw_lock, flags);
}

static int abox_call_active_get(struct snd_kcontrol *kcontrol, struct snd_ctl_elem_value *ucontrol)
{
	struct snd_soc_component *component = snd_soc_kcontrol_component(kcontrol);
	struct abox_data *abox = (struct abox_data *)snd_soc_component_get_drvdata(component);

	ucontrol->value.integer.value[0] = READ_ONCE(abox->in_call);
	return 0;
}

static int abox_ul_switch_get(struct snd_kcontrol *kcontrol, struct snd_ctl_elem_value *ucontrol)
{
	struct snd_soc_component *component = snd_soc_kcontrol_component(kcontrol);
	struct abox_data *abox = (struct abox_data *)snd_soc_component_get_drvdata(component);

	ucontrol->value.integer.value[0] = abox->ul_switch;
	return 0;
}

// Any nonzero value counts as on. It returns 1 only when the value changes, so ALSA raises a
// change event, and writing the same value does nothing.
static int abox_ul_switch_put(struct snd_kcontrol *kcontrol, struct snd_ctl_elem_value *ucontrol)
{
	struct snd_soc_component *component = snd_soc_kcontrol_component(kcontrol);
	struct abox_data *abox = (struct abox_data *)snd_soc_component_get_drvdata(component);
	bool on = ucontrol->value.integer.value[0] != 0;

	if (on == abox->ul_switch)
		return 0;
	abox->ul_switch = on;
	abox_gw_update(abox);
	return 1;
}

// Call Active is read-only and volatile, so each read asks abox_call_active_get again.
const struct snd_kcontrol_new abox_controls[2] = {
	{
		.iface = SNDRV_CTL_ELEM_IFACE_MIXER,
		.name = "Call Active",
		.access = SNDRV_CTL_ELEM_ACCESS_READ | SNDRV_CTL_ELEM_ACCESS_VOLATILE,
		.info = snd_ctl_boolean_mono_info,
		.get = abox_call_active_get,
	},
	{
		.iface = SNDRV_CTL_ELEM_IFACE_MIXER,
		.name = "Call Uplink Switch",
		.info = snd_ctl_boolean_mono_info,
		.get = abox_ul_switch_get,
		.put = abox_ul_switch_put,
	},
};
