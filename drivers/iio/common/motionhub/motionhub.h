/* motionhub: the BCM4775 sensor hub behind SPI (Samsung SSP on Broadcom TL). */
#pragma once

#include <linux/completion.h>
#include <linux/ktime.h>
#include <linux/list.h>
#include <linux/mutex.h>
#include <linux/types.h>
#include <linux/wait.h>
#include <linux/workqueue.h>

struct clk;
struct gpio_desc;
struct regulator;
struct spi_device;
struct task_struct;
struct wakeup_source;
struct iio_dev;
struct iio_trigger;

#define SHUB_SPI_BUF 4096
#define SHUB_FRAME_BUF 4128
#define SHUB_ITEM_BUF 2048
#define SHUB_RX_BUF 4096
#define SHUB_SSP_BUF 4096
#define TL_MAX_PAYLOAD 2048
#define SHUB_NR_SENSORS 4
#define SHUB_SLOT_ACCEL 0
#define SHUB_SLOT_LIGHT 1
#define SHUB_SLOT_PROX 2
#define SHUB_SLOT_COMPASS 3
#define SHUB_SAMPLE_LEN 24

#define SHUB_FW_VERSION 545126
#define SHUB_WHOAMI 0x55

/* RPC item ids */
#define RPC_VERSION_REQ 0x00
#define RPC_VERSION 0x03
#define RPC_PATCH_WRITE 0x05
#define RPC_SSP_TO_HUB 0x20
#define RPC_SSP_FROM_HUB 0x21
#define RPC_START_CORE 0x2B
#define RPC_JUMP 0x2E

enum ssp_rx_state {
	SSP_RX_HEADER = 0,
	SSP_RX_ANSWER = 1,
	SSP_RX_DATA = 2,
};

struct shub;

struct shub_sensor {
	struct iio_dev *indio_dev;
	struct shub *shub;
	u8 type;
	u16 interval;
	bool enabled;
	bool fresh;
	unsigned long last_use;
	u8 sample[SHUB_SAMPLE_LEN];
	wait_queue_head_t wq;
};

/* A command waiting for the hub; lives on its caller's stack. */
struct ssp_pending {
	struct list_head list;
	u16 options;
	u16 length;
	const u8 *data;
	u8 *answer;
	int result; /* of sending a write's data */
	struct completion done;
};

struct shub {
	struct spi_device *spi;
	struct gpio_desc *pwr_en;
	struct gpio_desc *mcu_req;
	struct gpio_desc *mcu_resp;
	struct gpio_desc *ap_sleep;
	struct gpio_desc *host_req;
	struct regulator *vdd;
	int irq;
	struct mutex io_lock;

	/* SPI and framing buffers */
	u8 *spi_tx;
	u8 *spi_rx;
	u8 *frame_buf;
	u8 *rpc_buf;
	u8 *ssp_buf;
	u8 *patch_buf;
	u8 *rx_backlog;
	u8 *rx_work;
	u32 rx_backlog_len;
	bool rx_busy;

	/* TL */
	u8 tx_seq;
	u8 rel_seq;
	u8 rel_base;
	u8 ack_to_send;
	bool ack_pending;
	u8 last_ack;
	bool last_ack_valid;
	/* The hub's reliable frames are taken in order only, so a lost one is
	 * sent again before anything after it reaches the SSP stream. */
	u8 hub_rel_next;
	bool hub_dup_acked;
	u8 hub_rel_unacked; /* taken since our last acknowledgement went out */
	u32 acked;
	u32 stray;
	u8 rx_frame[TL_MAX_PAYLOAD];
	u32 rx_frame_len;
	bool in_frame;
	bool escape;
	bool sync_acked;
	bool version_received;

	u32 asic_version;
	u32 fw_version;

	struct mutex state_lock;

	/* SSP receiver */
	u32 ssp_state;
	u32 ssp_expected;
	u32 ssp_collected;
	u8 *ssp_rx;
	struct ssp_pending *ssp_current;
	struct list_head pending;
	u32 data_msgs;

	struct task_struct *thread;
	wait_queue_head_t kick;
	u32 kicked;
	bool link_ready;
	bool hub_stuck;
	u32 timeouts;
	u32 failures;
	u64 sensor_mask;

	void __iomem *ctl_regs;
	struct clk *ctl_clk;
	struct clk *ctl_busclk;

	ktime_t resume_time;
	bool resumed;
	bool reset_request;
	u32 resume_count;
	u32 resume_reboots;
	int rpm_at_suspend;
	int rpm_at_resume;

	struct wakeup_source *ws;
	u32 fw_rev;

	struct shub_sensor sensors[SHUB_NR_SENSORS];
	struct iio_trigger *compass_trig;
	bool compass_streaming;
	bool compass_wanted;
	bool compass_added;
	struct work_struct compass_work;
	int heading;
	struct delayed_work idle_work;

	struct completion boot_done;
	/* Set under state_lock when remove begins: no IIO call reaches the hub after it. */
	bool removing;
};

/* shub_tl.cpp: SSI transactions, TL framing, RPC items */
void tl_crc_init(void);
u8 tl_crc(const u8 *p, size_t len);
bool tl_crc_selftest(void);
int shub_ssi_write(struct shub *sh, const u8 *data, size_t len);
int shub_ssi_read(struct shub *sh);
int tl_send(struct shub *sh, const u8 *payload, size_t len, bool reliable, u16 ext);
void shub_rx_bytes(struct shub *sh, const u8 *data, size_t len);
int shub_sync(struct shub *sh);
void shub_tl_reset(struct shub *sh);
size_t tl_rpc_put_header(u8 *buf, u8 id, size_t len);
size_t tl_rpc_put_item(u8 *buf, u8 id, const u8 *data, size_t len);
/* Reads from the hub until cond(sh) holds or ms pass; returns cond(sh). */
bool shub_poll_wait(struct shub *sh, bool (*cond)(struct shub *sh, const void *arg), const void *arg,
		    unsigned int ms);

/* shub_ssp.cpp: SSP commands and the sensor stream */
int ssp_cmd(struct shub *sh, u8 cmd, bool write, const u8 *data, u8 *answer, u16 len);
int ssp_record(struct shub *sh, const u8 *data, u16 len);
int ssp_time_sync(struct shub *sh);
void ssp_feed(struct shub *sh, const u8 *data, size_t len);
void ssp_frame(struct shub *sh, const u8 *msg, size_t len);
void ssp_rx_reset(struct shub *sh);
void ssp_fail_pending(struct shub *sh);

struct shub_init_cmd {
	u8 cmd;
	u8 len;
	bool write;
	const u8 *data; /* a write's data; a read's answer has len bytes */
};
extern const struct shub_init_cmd shub_init_cmds[17];
extern const u8 shub_data_len[51];

/* shub_boot.cpp: one boot of the hub */
int shub_boot(struct shub *sh);
int shub_get_version(struct shub *sh);

/* Patch file parsing, shared with the boot and the fuzz target. */
struct shub_patch {
	unsigned int asic;
	unsigned int address;
	unsigned int blob_len;
	const char *blob; /* first character after "<Blob=" */
};
int shub_patch_parse(const u8 *data, size_t size, struct shub_patch *p);
size_t shub_patch_decode(const u8 *data, size_t size, const struct shub_patch *p, u8 *out);

/* shub_iio.cpp: the sensors as IIO devices */
int shub_add_sensors(struct shub *sh);
void shub_compass_work(struct work_struct *work);

/* shub_sensors.cpp: enable state, heading, idle check */
void shub_queue_idle(struct shub *sh);
int shub_enable_sensor(struct shub *sh, struct shub_sensor *s);
int shub_compass_start(struct shub *sh);
void shub_compute_heading(struct shub *sh);
void shub_compass_sample(struct shub *sh);
void shub_restore_sensors(struct shub *sh);
void shub_idle_work(struct work_struct *work);

/* motionhub.cpp */
void shub_ctl_watch(struct shub *sh, int result);
void shub_kick(struct shub *sh);
