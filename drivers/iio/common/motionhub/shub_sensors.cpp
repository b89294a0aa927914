/*
 * The hub's sensors switched on and off, the heading from the accelerometer
 * and the compass, and the idle check that turns unused sensors off.
 */
#include <linux/device.h>
#include <linux/iio/trigger.h>
#include <linux/int_sqrt.h>
#include <linux/jiffies.h>
#include <linux/kernel.h>
#include <linux/minmax.h>
#include <linux/spi/spi.h>
#include <linux/unaligned.h>
#include <linux/workqueue.h>

#include "motionhub.h"

#define SHUB_CMD_ENABLE 0xA1
#define SHUB_CMD_DISABLE 0xA2
#define SHUB_CMD_DATA_LEN 10
#define SHUB_IDLE_MS 5000
#define SHUB_IDLE_CHECK_MS 1000

void shub_queue_idle(struct shub *sh)
{
	queue_delayed_work(system_freezable_wq, &sh->idle_work, msecs_to_jiffies(SHUB_IDLE_CHECK_MS));
}

/* Under state_lock. */
int shub_enable_sensor(struct shub *sh, struct shub_sensor *s)
{
	u8 data[SHUB_CMD_DATA_LEN] = {s->type};
	int ret;

	put_unaligned_le32(s->interval, data + 1);
	ret = ssp_cmd(sh, SHUB_CMD_ENABLE, true, data, NULL, sizeof(data));
	if (ret)
		return ret;
	s->enabled = true;
	mutex_lock(&sh->io_lock);
	s->fresh = false;
	mutex_unlock(&sh->io_lock);
	return 0;
}

static int shub_disable_sensor(struct shub *sh, struct shub_sensor *s)
{
	u8 data[SHUB_CMD_DATA_LEN] = {s->type};
	int ret;

	ret = ssp_cmd(sh, SHUB_CMD_DISABLE, true, data, NULL, sizeof(data));
	if (ret)
		return ret;
	s->enabled = false;
	mutex_lock(&sh->io_lock);
	s->fresh = false;
	mutex_unlock(&sh->io_lock);
	return 0;
}

/* Under state_lock: the accelerometer and the compass on for the buffer. */
int shub_compass_start(struct shub *sh)
{
	struct shub_sensor *accel = &sh->sensors[SHUB_SLOT_ACCEL];
	struct shub_sensor *compass = &sh->sensors[SHUB_SLOT_COMPASS];
	int ret = 0;

	accel->last_use = jiffies;
	compass->last_use = jiffies;
	if (!accel->enabled)
		ret = shub_enable_sensor(sh, accel);
	if (!ret && !compass->enabled)
		ret = shub_enable_sensor(sh, compass);
	sh->compass_streaming = !ret;
	return ret;
}

static s64 shub_abs64(s64 v)
{
	return v < 0 ? -v : v;
}

static bool shub_fits32(s64 v)
{
	return v <= 0xFFFFFFFFLL;
}

/* Under io_lock. */
void shub_compute_heading(struct shub *sh)
{
	const u8 *a = sh->sensors[SHUB_SLOT_ACCEL].sample;
	const u8 *m = sh->sensors[SHUB_SLOT_COMPASS].sample;
	s64 ax = (s16)get_unaligned_le16(a), ay = (s16)get_unaligned_le16(a + 2), az = (s16)get_unaligned_le16(a + 4);
	s64 mx = (s16)get_unaligned_le16(m), my = (s16)get_unaligned_le16(m + 2), mz = (s16)get_unaligned_le16(m + 4);

	s64 g = (s64)int_sqrt64((u64)(ax * ax + ay * ay + az * az));
	if (!g || (az * my == ay * mz && ax * mz == az * mx && ax * my == ay * mx))
		return;
	s64 n = (az * my - ay * mz) * az + (ax * my - ay * mx) * ax;
	s64 e = (ax * mz - az * mx) * g;
	if (!n && !e) {
		sh->heading = 0;
		return;
	}
	s64 pa = shub_abs64(n), pb = shub_abs64(e);
	while (!shub_fits32(pa) || !shub_fits32(pb)) {
		pa >>= 1;
		pb >>= 1;
	}
	s64 t = (min(pa, pb) * 65536) / max(pa, pb);
	s64 u = (t * 45000 + ((t * (65536 - t) * 15642) >> 16)) >> 16;
	if (pa < pb)
		u = 90000 - u;
	if (n < 0)
		u = 180000 - u;
	if (e < 0)
		u = 360000 - u;
	sh->heading = (int)(u % 360000);
}

/* Under io_lock, from the stream parser after a compass sample. */
void shub_compass_sample(struct shub *sh)
{
	if (!sh->compass_streaming || !sh->sensors[SHUB_SLOT_ACCEL].fresh)
		return;
	shub_compute_heading(sh);
	if (sh->compass_trig)
		iio_trigger_poll_nested(sh->compass_trig);
}

void shub_idle_work(struct work_struct *work)
{
	struct shub *sh = container_of(to_delayed_work(work), struct shub, idle_work);
	bool in_use = false;

	mutex_lock(&sh->state_lock);
	for (int i = 0; i < SHUB_NR_SENSORS; i++) {
		struct shub_sensor *s = &sh->sensors[i];
		if (!s->enabled)
			continue;
		if ((i == SHUB_SLOT_ACCEL || i == SHUB_SLOT_COMPASS) && sh->compass_streaming)
			s->last_use = jiffies;
		if (time_after(jiffies, s->last_use + msecs_to_jiffies(SHUB_IDLE_MS)))
			shub_disable_sensor(sh, s);
		else
			in_use = true;
	}
	/* Remove cancels this work once; it must not come back. */
	if (in_use && !sh->removing)
		shub_queue_idle(sh);
	mutex_unlock(&sh->state_lock);
}

/*
 * Under state_lock, by the boot: what was on before is switched on again.
 * An idle check that ran while the hub was down may have stopped looking:
 * whatever is on now is looked at again.
 */
void shub_restore_sensors(struct shub *sh)
{
	bool on = false;

	for (int i = 0; i < SHUB_NR_SENSORS; i++) {
		struct shub_sensor *s = &sh->sensors[i];
		if (s->enabled)
			shub_enable_sensor(sh, s);
		on |= s->enabled;
	}
	if (sh->compass_wanted) {
		int ret = shub_compass_start(sh);
		if (ret)
			dev_warn(&sh->spi->dev, "compass did not start: %d\n", ret);
		else
			on = true;
	}
	if (on && !sh->removing)
		shub_queue_idle(sh);
}
