/* One boot of the hub: power cycle, ROM link, patch download, sensor firmware start. */
#include <linux/delay.h>
#include <linux/device.h>
#include <linux/firmware.h>
#include <linux/gpio/consumer.h>
#include <linux/kernel.h>
#include <linux/minmax.h>
#include <linux/hex.h>
#include <linux/pm_wakeup.h>
#include <linux/slab.h>
#include <linux/spi/spi.h>
#include <linux/string.h>
#include <linux/unaligned.h>
#include <linux/workqueue.h>

#include "motionhub.h"

#define SHUB_PATCH_FILE "brcm/motionhub.patch"

#define POWER_STEP_MS 20
#define MCU_RESP_TRIES 100
// Every 20th wait for mcu_resp pulses mcu_req again.
#define MCU_RESP_PULSE_EVERY 20
#define BOOT_AUTOBAUD_LEN 16
#define VERSION_WAIT_MS 1000
#define PATCH_RECORD_TAG 0xF1
// Largest number of bytes of packed RPC items sent in one TL packet.
#define PATCH_PACKET_MAX 921
// Largest number of reliable patch packets sent but not yet acknowledged.
#define PATCH_WINDOW 8
#define PATCH_WINDOW_WAIT_MS 1000
#define PATCH_DONE_WAIT_MS 2000
#define JUMP_SETTLE_MS 45
#define CORE_START_MS 900
#define NUMBER_CHARS 15

static const u8 core_start[] = {0x01, 0x00, 0x21, 0x00, 0x00, 0x00};

/* The value after a tag: at most 15 characters, cut at '>', never past the file. */
static int patch_number(const char *file, size_t size, const char *tag, unsigned int *out)
{
	const char *t = strnstr(file, tag, size);
	char buf[NUMBER_CHARS + 1];

	if (!t)
		return -EINVAL;
	// If the tag ends the file, n is 0, the string is empty and kstrtouint fails. Example:
	// "<BlobLength=1024>" copies up to 15 characters, cuts them at '>' and yields 1024; base 0
	// also accepts a "0x" prefix.
	size_t at = (size_t)(t - file) + strlen(tag);
	size_t n = min_t(size_t, NUMBER_CHARS, size - at);
	memcpy(buf, file + at, n);
	buf[n] = '\0';
	char *end = strchr(buf, '>');
	if (end)
		*end = '\0';
	return kstrtouint(buf, 0, out);
}

// Finds each tag anywhere in the file. It rejects a blob_len above half the file size, since each
// byte takes two hex digits. blob points into data and is valid only while data is.
int shub_patch_parse(const u8 *data, size_t size, struct shub_patch *p)
{
	const char *file = (const char *)data;
	static const char blob_tag[] = "<Blob=";
	int ret;

	ret = patch_number(file, size, "<AsicVersion=", &p->asic);
	if (!ret)
		ret = patch_number(file, size, "<PatchAddress=", &p->address);
	if (!ret)
		ret = patch_number(file, size, "<BlobLength=", &p->blob_len);
	if (ret)
		return ret;
	const char *b = strnstr(file, blob_tag, size);
	if (!b || p->blob_len > size / 2)
		return -EINVAL;
	p->blob = b + strlen(blob_tag);
	return 0;
}

// Decodes hex digit pairs from p->blob until '>', the end of the data or blob_len bytes. Non-hex
// characters are skipped, even between the two digits of a byte, and a final odd digit is dropped.
// Example: "0a 1B>" yields 0x0a and 0x1b and returns 2. out must hold blob_len bytes.
size_t shub_patch_decode(const u8 *data, size_t size, const struct shub_patch *p, u8 *out)
{
	const char *end = (const char *)data + size;
	size_t n = 0;
	int hi = -1;

	for (const char *c = p->blob; c < end && *c != '>' && n < p->blob_len; c++) {
		int v = hex_to_bin((unsigned char)*c);
		if (v < 0)
			continue;
		if (hi < 0) {
			hi = v;
			continue;
		}
		out[n++] = (u8)(hi << 4 | v);
		hi = -1;
	}
	return n;
}

static bool version_received(struct shub *sh, const void *)
{
	return sh->version_received;
}

// Clears the flag before sending, so only an answer after this request counts, then waits up to 1
// s for the flag.
int shub_get_version(struct shub *sh)
{
	static const u8 req[] = {RPC_VERSION_REQ, 0x00};
	int ret;

	sh->version_received = false;
	ret = tl_send(sh, req, sizeof(req), true, 0);
	if (ret)
		return ret;
	return shub_poll_wait(sh, version_received, NULL, VERSION_WAIT_MS) ? 0 : -ETIMEDOUT;
}

// base is sh->acked when the download starts, sent counts the packets sent, and len is the number
// of bytes of the packet being built in patch_buf.
struct download {
	u32 base;
	u32 sent;
	size_t len;
};

static bool window_open(struct shub *sh, const void *arg)
{
	const struct download *d = (const struct download *)arg;
	// In flight means sent minus the acknowledgements since base; unsigned arithmetic keeps this
	// right if acked wraps. Example: base 100, acked 103, sent 10 gives 7 in flight, so the window
	// is open.
	return d->sent - (sh->acked - d->base) < PATCH_WINDOW;
}

static bool all_acked(struct shub *sh, const void *arg)
{
	const struct download *d = (const struct download *)arg;
	return sh->acked - d->base >= d->sent;
}

static int send_packet(struct shub *sh, struct download *d)
{
	int ret;

	if (!window_open(sh, d) && !shub_poll_wait(sh, window_open, d, PATCH_WINDOW_WAIT_MS))
		return -ETIMEDOUT;
	ret = tl_send(sh, sh->patch_buf, d->len, true, 0);
	if (ret)
		return ret;
	d->sent++;
	d->len = 0;
	return 0;
}

// Each record is the tag 0xF1, a little-endian 16-bit length l, then l bytes. It becomes a
// PATCH_WRITE item made of the first 4 bytes, l-4 as le16, then the remaining l-4 bytes, so the
// item is l+2 bytes long. Items are packed into one packet until the next one could pass
// PATCH_PACKET_MAX. The function ends once every packet is acknowledged.
static int shub_download(struct shub *sh, const u8 *blob, size_t size)
{
	struct download d = {sh->acked, 0, 0};
	size_t p = 0;
	int ret;

	if (!size)
		return 0;
	while (p < size) {
		// The tag, the length and the 4 leading bytes must all fit in the blob.
		if (p + 7 > size || blob[p] != PATCH_RECORD_TAG)
			return -EINVAL;
		size_t l = get_unaligned_le16(blob + p + 1);
		if (l < 4 || p + 3 + l > size)
			return -EINVAL;
		size_t item = l + 2;
		// The size check assumes a 2-byte item header up to 127 bytes and a 3-byte one above that.
		// Example: l=200 gives an item of 202 bytes and a 3-byte header.
		size_t hdr = item <= 127 ? 2 : 3;
		if (hdr + item > TL_MAX_PAYLOAD)
			return -EMSGSIZE;
		// The 3 bytes allow for the largest item header.
		if (d.len && d.len + item + 3 > PATCH_PACKET_MAX) {
			ret = send_packet(sh, &d);
			if (ret)
				return ret;
			// Reads once between packets; the result is ignored.
			shub_ssi_read(sh);
		}
		u8 *out = sh->patch_buf + d.len;
		size_t i = tl_rpc_put_header(out, RPC_PATCH_WRITE, item);
		memcpy(out + i, blob + p + 3, 4);
		put_unaligned_le16((u16)(l - 4), out + i + 4);
		memcpy(out + i + 6, blob + p + 7, l - 4);
		d.len += i + item;
		p += 3 + l;
	}
	if (d.len) {
		ret = send_packet(sh, &d);
		if (ret)
			return ret;
	}
	return shub_poll_wait(sh, all_acked, &d, PATCH_DONE_WAIT_MS) ? 0 : -ETIMEDOUT;
}

// Drops the lines and powers off for 20 ms, then powers on, raises mcu_req and waits about 100 ms
// for mcu_resp. A missing answer only draws a warning.
static void shub_power_cycle(struct shub *sh)
{
	gpiod_set_value_cansleep(sh->ap_sleep, 1);
	gpiod_set_value_cansleep(sh->mcu_req, 0);
	gpiod_set_value_cansleep(sh->pwr_en, 0);
	msleep(POWER_STEP_MS);
	gpiod_set_value_cansleep(sh->pwr_en, 1);
	msleep(POWER_STEP_MS);
	gpiod_set_value_cansleep(sh->mcu_req, 1);

	if (gpiod_get_value_cansleep(sh->mcu_resp))
		return;
	for (int i = 1; i <= MCU_RESP_TRIES; i++) {
		usleep_range(1000, 1100);
		if (i % MCU_RESP_PULSE_EVERY == 0) {
			gpiod_set_value_cansleep(sh->mcu_req, 0);
			usleep_range(1000, 1100);
			gpiod_set_value_cansleep(sh->mcu_req, 1);
			usleep_range(1000, 1100);
		}
		// The 100th try does not sample the line and falls through to the warning.
		if (i < MCU_RESP_TRIES && gpiod_get_value_cansleep(sh->mcu_resp))
			return;
	}
	dev_warn(&sh->spi->dev, "no MCU_RESP, continuing\n");
}

/* Under io_lock: the ROM's link up to a running sensor core. */
static int shub_link_up(struct shub *sh, const struct shub_patch *patch, const u8 *blob, size_t size)
{
	struct device *dev = &sh->spi->dev;
	u8 item[8];
	int ret;

	// Clears all link and receive state and fails pending commands before the power cycle, so
	// nothing from the previous link carries over.
	ssp_rx_reset(sh);
	ssp_fail_pending(sh);
	sh->link_ready = false;
	/* Whatever the restore brings, a sample from before the reboot is stale. */
	for (int i = 0; i < SHUB_NR_SENSORS; i++)
		sh->sensors[i].fresh = false;
	sh->hub_stuck = false;
	sh->timeouts = 0;
	shub_tl_reset(sh);

	shub_power_cycle(sh);

	memset(sh->rpc_buf, 0x80, BOOT_AUTOBAUD_LEN);
	ret = shub_ssi_write(sh, sh->rpc_buf, BOOT_AUTOBAUD_LEN);
	if (!ret)
		ret = shub_sync(sh);
	if (!ret)
		ret = shub_get_version(sh);
	if (ret) {
		dev_err(dev, "ROM does not answer: %d\n", ret);
		return ret;
	}
	// The patch must be for the ASIC the ROM reports.
	if (sh->asic_version != patch->asic) {
		dev_err(dev, "asic %#x, patch is for %#x\n", sh->asic_version, patch->asic);
		return -ENODEV;
	}
	dev_dbg(dev, "ROM %#x, downloading %zu byte patch\n", sh->fw_version, size);

	ret = shub_download(sh, blob, size);
	if (ret) {
		dev_err(dev, "patch download failed: %d\n", ret);
		return ret;
	}

	put_unaligned_le32(patch->address, item);
	size_t n = tl_rpc_put_item(sh->rpc_buf, RPC_JUMP, item, 4);
	ret = tl_send(sh, sh->rpc_buf, n, false, 0);
	if (ret)
		return ret;

	// The jump is sent unreliably; the sync and version query after the settle time confirm that
	// the patched firmware is running.
	msleep(JUMP_SETTLE_MS);
	ret = shub_sync(sh);
	if (!ret)
		ret = shub_get_version(sh);
	if (ret) {
		dev_err(dev, "patched firmware does not answer: %d\n", ret);
		return ret;
	}
	if (sh->fw_version != SHUB_FW_VERSION)
		dev_warn(dev, "firmware version %u, expected %u\n", sh->fw_version, SHUB_FW_VERSION);
	n = tl_rpc_put_item(sh->rpc_buf, RPC_START_CORE, core_start, sizeof(core_start));
	ret = tl_send(sh, sh->rpc_buf, n, false, 0);
	// The link counts as ready only if the start-core item was sent.
	sh->link_ready = !ret;
	return ret;
}

// Checks that register 0x0F reads SHUB_WHOAMI, then runs the init table in order. It keeps the
// answers to 0xF0 as fw_rev and 0xF4 as sensor_mask, and stops at the first error.
static int shub_init_hub(struct shub *sh)
{
	struct device *dev = &sh->spi->dev;
	u8 answer[8];
	u8 who = 0;
	int ret;

	ret = ssp_cmd(sh, 0x0F, false, NULL, &who, 1);
	if (ret)
		return ret;
	if (who != SHUB_WHOAMI) {
		dev_err(dev, "WHOAMI %#x, expected %#x\n", who, SHUB_WHOAMI);
		return -ENODEV;
	}
	for (size_t i = 0; i < ARRAY_SIZE(shub_init_cmds); i++) {
		const struct shub_init_cmd *c = &shub_init_cmds[i];
		memset(answer, 0, sizeof(answer));
		ret = ssp_cmd(sh, c->cmd, c->write, c->data, c->write ? NULL : answer, c->len);
		if (ret) {
			dev_err(dev, "init cmd %#x: %d\n", c->cmd, ret);
			return ret;
		}
		if (c->cmd == 0xF0)
			sh->fw_rev = get_unaligned_le32(answer);
		else if (c->cmd == 0xF4)
			sh->sensor_mask = get_unaligned_le64(answer);
	}
	return 0;
}

// Loads and decodes the patch, brings the link up under io_lock, waits CORE_START_MS, syncs time
// and initialises the hub. Only on success does it clear resumed and reset_request, release the
// wakeup source, complete boot_done, queue the compass work and restore the sensors. It returns 0
// or an error that shub_thread retries on.
int shub_boot(struct shub *sh)
{
	struct device *dev = &sh->spi->dev;
	const struct firmware *fw;
	struct shub_patch patch;
	u8 *blob;
	int ret;

	ret = request_firmware(&fw, SHUB_PATCH_FILE, dev);
	if (ret)
		return ret;
	ret = shub_patch_parse(fw->data, fw->size, &patch);
	if (ret) {
		release_firmware(fw);
		return ret;
	}
	// At least 1 byte, so a blob_len of zero still allocates a buffer.
	blob = (u8 *)kmalloc(max_t(size_t, patch.blob_len, 1), GFP_KERNEL);
	if (!blob) {
		release_firmware(fw);
		return -ENOMEM;
	}
	size_t size = shub_patch_decode(fw->data, fw->size, &patch, blob);
	if (size != patch.blob_len) {
		dev_err(dev, "patch blob is %zu bytes, header says %u\n", size, patch.blob_len);
		kfree(blob);
		release_firmware(fw);
		return -EINVAL;
	}
	// blob holds its own copy, so the firmware can be released here.
	release_firmware(fw);

	mutex_lock(&sh->io_lock);
	ret = shub_link_up(sh, &patch, blob, size);
	mutex_unlock(&sh->io_lock);
	kfree(blob);
	if (ret)
		return ret;

	msleep(CORE_START_MS);
	mutex_lock(&sh->io_lock);
	// Its result is ignored; any failure shows up in shub_init_hub.
	ssp_time_sync(sh);
	mutex_unlock(&sh->io_lock);

	ret = shub_init_hub(sh);
	if (ret)
		return ret;

	dev_info(dev, "hub firmware %u (rev %u) running, sensors %#llx\n", sh->fw_version, sh->fw_rev,
		 (unsigned long long)sh->sensor_mask);
	sh->resumed = false;
	sh->reset_request = false;
	__pm_relax(sh->ws);
	complete_all(&sh->boot_done);

	// compass_added keeps the compass work from being queued again on later reboots.
	if (!sh->compass_added && (sh->sensor_mask & BIT_ULL(4))) {
		sh->compass_added = true;
		queue_work(system_freezable_wq, &sh->compass_work);
	}
	mutex_lock(&sh->state_lock);
	shub_restore_sensors(sh);
	mutex_unlock(&sh->state_lock);
	return 0;
}
