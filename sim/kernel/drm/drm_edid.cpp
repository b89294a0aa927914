// EDID: reading over DDC (with the segment pointer past the first two
// blocks), checking, and turning detailed timings and CEA short video
// descriptors into modes; the VESA DMT modes for outputs without an EDID.
#include <drm/drm_connector.h>
#include <drm/drm_device.h>
#include <drm/drm_edid.h>
#include <drm/drm_modes.h>
#include <drm/drm_print.h>
#include <linux/i2c.h>
#include <linux/slab.h>
#include <linux/string.h>

#include "drm_internal.h"

namespace {

// Compared against the first eight bytes of block 0 by drm_edid_valid and drm_edid_read_ddc.
constexpr u8 EDID_HEADER[8] = {0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00};
// read_block tries each DDC transfer up to this many times.
constexpr int DDC_RETRIES = 5;
// Value of byte 0 of an extension block that marks it as CEA, checked by
// drm_edid_connector_add_modes.
constexpr u8 CEA_EXT = 0x02;

// Sync-polarity shorthands for the tables below and for timing_matches.
#define PH DRM_MODE_FLAG_PHSYNC
#define NH DRM_MODE_FLAG_NHSYNC
#define PV DRM_MODE_FLAG_PVSYNC
#define NV DRM_MODE_FLAG_NVSYNC

// One mode's timing: clock in kHz as drm_display_mode keeps it, h and v as display, sync start,
// sync end and total in the order mode_from reads them, and the polarity flags.
struct timing {
	int clock;
	u16 h[4], v[4];
	u32 flags;
};

/* CEA-861 video formats, by VIC, for the modes the handset's sinks use. */
struct cea_mode {
	u8 vic;
	timing t;
};
// Searched in order, so VIC 2 and 3, which share one timing, make drm_match_cea_mode report 2.
const cea_mode cea_modes[] = {
	{1, {25175, {640, 656, 752, 800}, {480, 490, 492, 525}, NH | NV}},
	{2, {27000, {720, 736, 798, 858}, {480, 489, 495, 525}, NH | NV}},
	{3, {27000, {720, 736, 798, 858}, {480, 489, 495, 525}, NH | NV}},
	{4, {74250, {1280, 1390, 1430, 1650}, {720, 725, 730, 750}, PH | PV}},
	{16, {148500, {1920, 2008, 2052, 2200}, {1080, 1084, 1089, 1125}, PH | PV}},
	{17, {27000, {720, 732, 796, 864}, {576, 581, 586, 625}, NH | NV}},
	{19, {74250, {1280, 1720, 1760, 1980}, {720, 725, 730, 750}, PH | PV}},
	{31, {148500, {1920, 2448, 2492, 2640}, {1080, 1084, 1089, 1125}, PH | PV}},
	{32, {74250, {1920, 2558, 2602, 2750}, {1080, 1084, 1089, 1125}, PH | PV}},
	{33, {74250, {1920, 2448, 2492, 2640}, {1080, 1084, 1089, 1125}, PH | PV}},
	{34, {74250, {1920, 2008, 2052, 2200}, {1080, 1084, 1089, 1125}, PH | PV}},
	{95, {297000, {3840, 4016, 4104, 4400}, {2160, 2168, 2178, 2250}, PH | PV}},
	{97, {594000, {3840, 4016, 4104, 4400}, {2160, 2168, 2178, 2250}, PH | PV}},
};

/* VESA DMT progressive modes up to 1920x1080 at 60 Hz. */
const timing dmt_modes[] = {
	{25175, {640, 656, 752, 800}, {480, 490, 492, 525}, NH | NV},
	{36000, {800, 824, 896, 1024}, {600, 601, 603, 625}, PH | PV},
	{40000, {800, 840, 968, 1056}, {600, 601, 605, 628}, PH | PV},
	{33750, {848, 864, 976, 1088}, {480, 486, 494, 517}, PH | PV},
	{65000, {1024, 1048, 1184, 1344}, {768, 771, 777, 806}, NH | NV},
	{74250, {1280, 1390, 1430, 1650}, {720, 725, 730, 750}, PH | PV},
	{68250, {1280, 1328, 1360, 1440}, {768, 771, 778, 790}, PH | NV},
	{79500, {1280, 1344, 1472, 1664}, {768, 771, 778, 798}, NH | PV},
	{71000, {1280, 1328, 1360, 1440}, {800, 803, 809, 823}, PH | NV},
	{83500, {1280, 1352, 1480, 1680}, {800, 803, 809, 831}, NH | PV},
	{108000, {1280, 1376, 1488, 1800}, {960, 961, 964, 1000}, PH | PV},
	{108000, {1280, 1328, 1440, 1688}, {1024, 1025, 1028, 1066}, PH | PV},
	{85500, {1360, 1424, 1536, 1792}, {768, 771, 777, 795}, PH | PV},
	{85500, {1366, 1436, 1579, 1792}, {768, 771, 774, 798}, PH | PV},
	{101000, {1400, 1448, 1480, 1560}, {1050, 1053, 1057, 1080}, PH | NV},
	{121750, {1400, 1488, 1632, 1864}, {1050, 1053, 1057, 1089}, NH | PV},
	{88750, {1440, 1488, 1520, 1600}, {900, 903, 909, 926}, PH | NV},
	{106500, {1440, 1520, 1672, 1904}, {900, 903, 909, 934}, NH | PV},
	{108000, {1600, 1624, 1704, 1800}, {900, 901, 904, 1000}, PH | PV},
	{119000, {1680, 1728, 1760, 1840}, {1050, 1053, 1059, 1080}, PH | NV},
	{146250, {1680, 1784, 1960, 2240}, {1050, 1053, 1059, 1089}, NH | PV},
	{148500, {1920, 2008, 2052, 2200}, {1080, 1084, 1089, 1125}, PH | PV},
};

struct drm_display_mode *mode_from(struct drm_device *dev, const timing &t, u8 type)
{
	// Returns null if the mode can't be allocated, and callers then count no mode; the name is
	// built from the copied fields.
	struct drm_display_mode *mode = drm_mode_create(dev);
	if (!mode)
		return nullptr;
	mode->clock = t.clock;
	mode->hdisplay = t.h[0];
	mode->hsync_start = t.h[1];
	mode->hsync_end = t.h[2];
	mode->htotal = t.h[3];
	mode->vdisplay = t.v[0];
	mode->vsync_start = t.v[1];
	mode->vsync_end = t.v[2];
	mode->vtotal = t.v[3];
	mode->flags = t.flags;
	mode->type = type;
	drm_mode_set_name(mode);
	return mode;
}

bool block_valid(const u8 *block)
{
	// The 128 bytes must sum to 0 modulo 256; a block's last byte is chosen to make this hold.
	u8 sum = 0;
	for (int i = 0; i < EDID_LENGTH; i++)
		sum = (u8)(sum + block[i]);
	return sum == 0;
}

int read_block(struct i2c_adapter *adapter, u8 *buf, unsigned int block)
{
	// Two blocks fit in each 256-byte segment: block 3 is segment 1 at offset 128, block 0 is
	// segment 0 at offset 0.
	u8 segment = (u8)(block >> 1);
	u8 offset = (u8)((block & 1) * EDID_LENGTH);
	struct i2c_msg msgs[3] = {
		{.addr = DDC_SEGMENT_ADDR, .flags = 0, .len = 1, .buf = &segment},
		{.addr = DDC_ADDR, .flags = 0, .len = 1, .buf = &offset},
		{.addr = DDC_ADDR, .flags = I2C_M_RD, .len = EDID_LENGTH, .buf = buf},
	};
	// For segment 0 the segment-pointer write is left out and only the offset write and the read
	// go out, two messages instead of three.
	int first = segment ? 0 : 1;
	int n = 3 - first;
	int ret = -EIO;

	for (int retry = 0; retry < DDC_RETRIES; retry++) {
		ret = i2c_transfer(adapter, &msgs[first], n);
		// i2c_transfer returns the number of messages done, so anything short of n counts as a
		// failure and is retried.
		if (ret == n)
			return 0;
		/* no sink on the DDC bus: no point asking again */
		if (ret == -ENXIO || ret == -EREMOTEIO)
			return ret;
	}
	// After the last try a positive short count becomes -EIO.
	return ret < 0 ? ret : -EIO;
}

int add_dtd(struct drm_connector *connector, const u8 *d, bool preferred)
{
	// The stored pixel clock is in 10 kHz units, e.g. bytes 0x02 0x3A give 0x3A02 = 14850, so
	// 148500 kHz. A zero clock marks a descriptor that isn't a timing, and nothing is added.
	int clock = (d[0] | d[1] << 8) * 10;
	if (!clock)
		return 0;
	// Each field is 8 low bits plus high bits packed into a shared byte, e.g. d[2] = 0x80 with a
	// high nibble of 7 in d[4] gives 0x780 = 1920 pixels.
	unsigned hact = d[2] | (d[4] >> 4) << 8, hblank = d[3] | (d[4] & 0xf) << 8;
	unsigned vact = d[5] | (d[7] >> 4) << 8, vblank = d[6] | (d[7] & 0xf) << 8;
	unsigned hso = d[8] | ((d[11] >> 6) & 3) << 8, hsw = d[9] | ((d[11] >> 4) & 3) << 8;
	unsigned vso = (d[10] >> 4) | ((d[11] >> 2) & 3) << 4, vsw = (d[10] & 0xf) | (d[11] & 3) << 4;
	if (!hact || !vact || (d[17] & 0x80))
		return 0; /* interlaced timings are not offered */
	// Offsets and widths become absolute positions: hact 1920, hso 88, hsw 44 and hblank 280 give
	// 1920, 2008, 2052, 2200.
	timing t = {clock,
		    {(u16)hact, (u16)(hact + hso), (u16)(hact + hso + hsw), (u16)(hact + hblank)},
		    {(u16)vact, (u16)(vact + vso), (u16)(vact + vso + vsw), (u16)(vact + vblank)},
		    0};
	// Polarity bits count only when bits 3 and 4 are both set; bit 1 picks positive horizontal and
	// bit 2 positive vertical sync, and any other sync type gets negative on both.
	if ((d[17] & 0x18) == 0x18) {
		t.flags |= (d[17] & 0x02) ? PH : NH;
		t.flags |= (d[17] & 0x04) ? PV : NV;
	} else {
		t.flags = NH | NV;
	}
	struct drm_display_mode *mode =
		mode_from(connector->dev, t, DRM_MODE_TYPE_DRIVER | (preferred ? DRM_MODE_TYPE_PREFERRED : 0));
	if (!mode)
		return 0;
	// Physical size in mm, 12 bits each, with the high nibbles shared in d[14].
	mode->width_mm = (u16)(d[12] | (d[14] >> 4) << 8);
	mode->height_mm = (u16)(d[13] | (d[14] & 0xf) << 8);
	drm_mode_probed_add(connector, mode);
	return 1;
}

int add_vic(struct drm_connector *connector, u8 vic)
{
	// A VIC not in the table adds nothing.
	for (const auto &c : cea_modes) {
		if (c.vic != vic)
			continue;
		struct drm_display_mode *mode = mode_from(connector->dev, c.t, DRM_MODE_TYPE_DRIVER);
		if (!mode)
			return 0;
		drm_mode_probed_add(connector, mode);
		return 1;
	}
	return 0;
}

int add_cea_modes(struct drm_connector *connector, const u8 *ext)
{
	int count = 0;
	// ext[2] is where detailed timings start and the data blocks lie between byte 4 and it; a
	// value below 4 or not below 128 gives no usable layout, so nothing is read.
	u8 dtd = ext[2];

	if (dtd >= 4 && dtd < EDID_LENGTH) {
		for (u8 i = 4; i < dtd;) {
			// A header holds the tag in its top 3 bits and the payload length in its low 5; a
			// block running past the DTD offset ends the walk, e.g. with dtd 20 a block at 16 of
			// length 5 is not read.
			u8 tag = ext[i] >> 5, len = ext[i] & 0x1f;
			if (i + len >= dtd + 1)
				break;
			// Tag 2 is the video data block; each payload byte is one short video descriptor.
			if (tag == 2)
				for (u8 k = 1; k <= len; k++) {
					u8 svd = ext[i + k];
					// Values 129 to 192 carry a flag in bit 7 and are masked to their VIC, e.g.
					// 0x90 (144) reads as VIC 16.
					count += add_vic(connector, svd >= 129 && svd <= 192 ? svd & 0x7f : svd);
				}
			i = (u8)(i + len + 1);
		}
		// Detailed timings fill 18-byte slots up to byte 126, leaving the checksum byte; with dtd
		// 4 that is six slots at 4, 22, 40, 58, 76 and 94.
		for (unsigned i = dtd; i + 18 <= EDID_LENGTH - 1; i += 18)
			count += add_dtd(connector, ext + i, false);
	}
	return count;
}

bool timing_matches(const struct drm_display_mode *m, const timing &t)
{
	if (m->hdisplay != t.h[0] || m->hsync_start != t.h[1] || m->hsync_end != t.h[2] || m->htotal != t.h[3] ||
	    m->vdisplay != t.v[0] || m->vsync_start != t.v[1] || m->vsync_end != t.v[2] || m->vtotal != t.v[3])
		return false;
	// Polarity must match exactly, and interlaced modes never match.
	if ((m->flags & (PH | NH | PV | NV)) != t.flags || (m->flags & DRM_MODE_FLAG_INTERLACE))
		return false;
	/* the 1000/1001 variants of a format carry the same code */
	int lo = t.clock * 1000 / 1001 - 1;
	// The clock may run from just under the 1000/1001 rate to 1 kHz above, e.g. for 148500 the
	// window is 148350 to 148501, which takes the 148352 kHz variant.
	return m->clock >= lo && m->clock <= t.clock + 1;
}

} // namespace

const struct drm_edid *drm_edid_alloc(const void *edid, size_t size)
{
	// The size must be a non-zero multiple of 128. The bytes are copied, so the caller keeps its
	// buffer; drm_edid_free frees both copy and wrapper.
	if (!edid || !size || size % EDID_LENGTH)
		return nullptr;
	void *copy = kmemdup(edid, size, GFP_KERNEL);
	auto *d = static_cast<struct drm_edid *>(kzalloc(sizeof(struct drm_edid), GFP_KERNEL));
	if (!copy || !d) {
		kfree(copy);
		kfree(d);
		return nullptr;
	}
	d->edid = static_cast<const struct edid *>(copy);
	d->size = size;
	return d;
}

void drm_edid_free(const struct drm_edid *drm_edid)
{
	if (!drm_edid)
		return;
	kfree(drm_edid->edid);
	kfree(drm_edid);
}

const struct edid *drm_edid_raw(const struct drm_edid *drm_edid)
{
	return drm_edid && drm_edid->size ? drm_edid->edid : nullptr;
}

bool drm_edid_valid(const struct drm_edid *drm_edid)
{
	if (!drm_edid || drm_edid->size < EDID_LENGTH)
		return false;
	const u8 *raw = drm_edid->edid->bytes;
	// Only block 0's header and checksum are checked; extension blocks are taken as they are.
	return !memcmp(raw, EDID_HEADER, sizeof(EDID_HEADER)) && block_valid(raw);
}

const struct drm_edid *drm_edid_read_ddc(struct drm_connector *connector, struct i2c_adapter *adapter)
{
	u8 *buf = static_cast<u8 *>(kzalloc(EDID_LENGTH, GFP_KERNEL));
	if (!buf)
		return nullptr;
	if (read_block(adapter, buf, 0) || memcmp(buf, EDID_HEADER, sizeof(EDID_HEADER)) || !block_valid(buf)) {
		kfree(buf);
		return nullptr;
	}
	// Byte 126 of block 0 is the number of extension blocks, e.g. 1 gives a 256-byte buffer.
	unsigned ext = buf[126];
	u8 *all = static_cast<u8 *>(kzalloc((ext + 1) * EDID_LENGTH, GFP_KERNEL));
	if (!all) {
		kfree(buf);
		return nullptr;
	}
	memcpy(all, buf, EDID_LENGTH);
	kfree(buf);
	unsigned valid = 1;
	for (unsigned b = 1; b <= ext; b++) {
		// Good blocks are packed together because a bad block's slot is taken by the next one
		// read, e.g. with three extensions and block 2 bad, blocks 1 and 3 end up at offsets 128
		// and 256.
		u8 *blk = all + valid * EDID_LENGTH;
		if (read_block(adapter, blk, b) || !block_valid(blk)) {
			drm_dbg_kms(connector->dev, "[CONNECTOR:%d:%s] EDID block %u invalid, dropped\n",
				    connector->base.id, connector->name, b);
			continue;
		}
		valid++;
	}
	/* the extension count says what is really there */
	all[126] = (u8)(valid - 1);
	// Rewriting byte 126 changes block 0's sum, so byte 127 is recomputed to keep block 0 passing
	// block_valid.
	u8 sum = 0;
	for (int i = 0; i < 127; i++)
		sum = (u8)(sum + all[i]);
	all[127] = (u8)(0x100 - sum);
	const struct drm_edid *d = drm_edid_alloc(all, valid * EDID_LENGTH);
	kfree(all);
	return d;
}

int drm_edid_connector_update(struct drm_connector *connector, const struct drm_edid *drm_edid)
{
	auto &edid = connector->vesk->edid;
	// The old EDID and size are cleared first, so a null or invalid EDID leaves the connector with
	// none; the return is 0 either way.
	edid.clear();
	connector->display_info.width_mm = 0;
	connector->display_info.height_mm = 0;
	if (!drm_edid_valid(drm_edid))
		return 0;
	const u8 *raw = drm_edid->edid->bytes;
	edid.assign(raw, raw + drm_edid->size);
	// Bytes 21 and 22 give the screen size in centimetres, hence the factor of 10.
	connector->display_info.width_mm = raw[21] * 10u;
	connector->display_info.height_mm = raw[22] * 10u;
	connector->display_info.bpc = 8;
	return 0;
}

int drm_edid_connector_add_modes(struct drm_connector *connector)
{
	const auto &edid = connector->vesk->edid;
	int count = 0;

	if (edid.size() < EDID_LENGTH)
		return 0;
	const u8 *raw = edid.data();
	// Block 0 holds four 18-byte descriptors from byte 54; only the first can be marked preferred,
	// and only when it is a timing.
	for (int i = 0; i < 4; i++)
		count += add_dtd(connector, raw + 54 + 18 * i, count == 0 && i == 0);
	// Every extension whose first byte is CEA_EXT is parsed; others are skipped.
	for (size_t b = 1; b * EDID_LENGTH < edid.size(); b++)
		if (raw[b * EDID_LENGTH] == CEA_EXT)
			count += add_cea_modes(connector, raw + b * EDID_LENGTH);
	return count;
}

int drm_add_modes_noedid(struct drm_connector *connector, unsigned int hdisplay, unsigned int vdisplay)
{
	int count = 0;
	for (const auto &t : dmt_modes) {
		// With both limits non-zero, modes larger in either direction are skipped, e.g. a 1280x800
		// limit leaves 10; a zero limit offers all 22.
		if (hdisplay && vdisplay && (t.h[0] > hdisplay || t.v[0] > vdisplay))
			continue;
		struct drm_display_mode *mode = mode_from(connector->dev, t, DRM_MODE_TYPE_DRIVER);
		if (!mode)
			continue;
		drm_mode_probed_add(connector, mode);
		count++;
	}
	return count;
}

void drm_set_preferred_mode(struct drm_connector *connector, int hpref, int vpref)
{
	struct drm_display_mode *mode;

	// Every probed mode of that size is marked; flags already set on other modes are left as they
	// are.
	list_for_each_entry(mode, &connector->probed_modes, head) {
		if (mode->hdisplay == hpref && mode->vdisplay == vpref)
			mode->type |= DRM_MODE_TYPE_PREFERRED;
	}
}

u8 drm_match_cea_mode(const struct drm_display_mode *to_match)
{
	// Returns the first VIC whose timing matches, or 0 for null, a zero clock or no match.
	if (!to_match || !to_match->clock)
		return 0;
	for (const auto &c : cea_modes)
		if (timing_matches(to_match, c.t))
			return c.vic;
	return 0;
}
