/*
 * DisplayPort AUX helper interface: a drm_dp_aux stands for one AUX link, and its transfer hook
 * carries each drm_dp_aux_msg. The DPCD reads and writes, link-status checks and CEC tunnelling
 * calls all go through that structure. The inline helpers decode bytes of the receiver capability
 * block by their DPCD offsets. drm_dp_aux_init prepares the embedded I2C adapter, and only
 * drm_dp_aux_register exposes it.
 */
#pragma once
/* The DisplayPort helper library: AUX channel, DPCD access, link training helpers, DP CEC. */
#include <drm/display/drm_dp.h>
#include <linux/i2c.h>
#include <linux/mutex.h>
#include <linux/types.h>
#include <linux/workqueue.h>

struct drm_device;
struct drm_connector;
struct drm_edid;
struct edid;
struct cec_adapter;

/* One AUX request: size bytes at address through buffer, with request chosen by the caller and
   reply filled in by transfer. */
struct drm_dp_aux_msg {
	unsigned int address;
	u8 request;
	u8 reply;
	void *buffer;
	size_t size;
};

/* CEC tunnelling state of one AUX link: the adapter and connector it serves, under lock. */
struct drm_dp_aux_cec {
	struct mutex lock;
	struct cec_adapter *adap;
	struct drm_connector *connector;
	struct delayed_work unregister_work;
};

struct drm_dp_aux {
	const char *name;
	/* I2C over AUX; initialised by drm_dp_aux_init, registered only by drm_dp_aux_register. */
	struct i2c_adapter ddc;
	struct device *dev;
	struct drm_device *drm_dev;
	/* Serialises every transfer. */
	struct mutex hw_mutex;
	/* Returns the bytes moved or a negative errno; sets msg->reply. */
	ssize_t (*transfer)(struct drm_dp_aux *aux, struct drm_dp_aux_msg *msg);
	struct drm_dp_aux_cec cec;
	bool is_remote;
	bool registered;
};

void drm_dp_aux_init(struct drm_dp_aux *aux);
int drm_dp_aux_register(struct drm_dp_aux *aux);
void drm_dp_aux_unregister(struct drm_dp_aux *aux);

/* Byte counts on success, negative errno otherwise. */
ssize_t drm_dp_dpcd_read(struct drm_dp_aux *aux, unsigned int offset, void *buffer, size_t size);
ssize_t drm_dp_dpcd_write(struct drm_dp_aux *aux, unsigned int offset, void *buffer, size_t size);
/* One-byte read: 1 on success, per the byte-count rule. */
static inline ssize_t drm_dp_dpcd_readb(struct drm_dp_aux *aux, unsigned int offset, u8 *valuep)
{
	return drm_dp_dpcd_read(aux, offset, valuep, 1);
}
/* The value is a by-value parameter, so its address is what the write sends. */
static inline ssize_t drm_dp_dpcd_writeb(struct drm_dp_aux *aux, unsigned int offset, u8 value)
{
	return drm_dp_dpcd_write(aux, offset, &value, 1);
}
int drm_dp_dpcd_read_link_status(struct drm_dp_aux *aux, u8 status[DP_LINK_STATUS_SIZE]);
int drm_dp_read_dpcd_caps(struct drm_dp_aux *aux, u8 dpcd[DP_RECEIVER_CAP_SIZE]);

bool drm_dp_channel_eq_ok(const u8 link_status[DP_LINK_STATUS_SIZE], int lane_count);
bool drm_dp_clock_recovery_ok(const u8 link_status[DP_LINK_STATUS_SIZE], int lane_count);
/* Level << DP_TRAIN_VOLTAGE_SWING_SHIFT and level << DP_TRAIN_PRE_EMPHASIS_SHIFT. */
u8 drm_dp_get_adjust_request_voltage(const u8 link_status[DP_LINK_STATUS_SIZE], int lane);
u8 drm_dp_get_adjust_request_pre_emphasis(const u8 link_status[DP_LINK_STATUS_SIZE], int lane);
void drm_dp_link_train_clock_recovery_delay(const struct drm_dp_aux *aux, const u8 dpcd[DP_RECEIVER_CAP_SIZE]);
void drm_dp_link_train_channel_eq_delay(const struct drm_dp_aux *aux, const u8 dpcd[DP_RECEIVER_CAP_SIZE]);
int drm_dp_bw_code_to_link_rate(u8 link_bw);
u8 drm_dp_link_rate_to_bw_code(int link_rate);

/* The link rate coded by the DP_MAX_LINK_RATE byte. */
static inline int drm_dp_max_link_rate(const u8 dpcd[DP_RECEIVER_CAP_SIZE])
{
	return drm_dp_bw_code_to_link_rate(dpcd[DP_MAX_LINK_RATE]);
}
/* The lane count sits in the low bits; the same byte also carries the flags the next two helpers
   test. */
static inline u8 drm_dp_max_lane_count(const u8 dpcd[DP_RECEIVER_CAP_SIZE])
{
	return dpcd[DP_MAX_LANE_COUNT] & DP_MAX_LANE_COUNT_MASK;
}
/* The flag counts only at DPCD revision 0x11 or newer. */
static inline bool drm_dp_enhanced_frame_cap(const u8 dpcd[DP_RECEIVER_CAP_SIZE])
{
	return dpcd[DP_DPCD_REV] >= 0x11 && (dpcd[DP_MAX_LANE_COUNT] & DP_ENHANCED_FRAME_CAP);
}
/* The flag counts only at DPCD revision 0x12 or newer. */
static inline bool drm_dp_tps3_supported(const u8 dpcd[DP_RECEIVER_CAP_SIZE])
{
	return dpcd[DP_DPCD_REV] >= 0x12 && (dpcd[DP_MAX_LANE_COUNT] & DP_TPS3_SUPPORTED);
}

/* DisplayPort CEC tunnelling. */
void drm_dp_cec_irq(struct drm_dp_aux *aux);
void drm_dp_cec_register_connector(struct drm_dp_aux *aux, struct drm_connector *connector);
void drm_dp_cec_unregister_connector(struct drm_dp_aux *aux);
void drm_dp_cec_attach(struct drm_dp_aux *aux, u16 source_physical_address);
void drm_dp_cec_set_edid(struct drm_dp_aux *aux, const struct edid *edid);
void drm_dp_cec_unset_edid(struct drm_dp_aux *aux);
