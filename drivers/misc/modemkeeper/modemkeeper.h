/* modemkeeper: the S5000AP modem (CP) of the Exynos 9820. */
#pragma once

#include <linux/atomic.h>
#include <linux/miscdevice.h>
#include <linux/mutex.h>
#include <linux/skbuff.h>
#include <linux/spinlock.h>
#include <linux/types.h>
#include <linux/wait.h>

struct device;
struct regmap;
struct net_device;
struct wwan_port;
struct wakeup_source;

#define CP_NR_LINKS 10
#define CP_NR_IODS 3

enum cp_state {
	CP_OFF = 0,
	CP_BOOTING = 1,
	CP_ONLINE = 2,
	CP_CRASHED = 3,
};

/* The AP's bookkeeping of one shared-memory ring; offsets from the SBD start. */
struct cp_ring {
	u16 slots;
	u16 buf_size;
	u32 buf;
	u32 addr;
	u32 size;
	u32 rp;
	u32 wp;
	u16 zc_pos;
	u8 *rx_buf;
	u32 rx_total;
	u32 rx_got;
};

struct cp_dev;

struct cp_iod {
	struct cp_dev *cp;
	struct miscdevice misc;
	u8 ch;
	u8 link;
	atomic_t opens;
	struct sk_buff_head rxq;
	wait_queue_head_t wq;
	u32 rx_bytes; /* payload waiting in rxq; under its lock */
};

struct cp_dev {
	struct device *dev;
	struct regmap *pmu;
	u8 __iomem *mbox;
	u8 __iomem *ap2cp_cfg;
	phys_addr_t mem_phys;
	size_t mem_size;
	u8 __iomem *mem;
	bool mem_ok;
	struct miscdevice boot_misc;
	struct mutex ctl_lock;
	wait_queue_head_t wq;
	int state;
	u32 last_msg;
	bool init_start;
	u64 msg_count;
	bool cp_wakelock;
	struct cp_ring rings[CP_NR_LINKS][2];
	bool sbd_built;
	bool ipc_up;
	bool init_end_sent;
	struct mutex ul_lock;
	u8 __iomem *win;
	u64 rx_frames;
	u64 rx_dropped;
	u8 __iomem *spare;
	struct net_device *ndev;
	spinlock_t ps_lock;
	bool ps_seen[8];
	struct wwan_port *at_port;
	struct miscdevice atb_misc;
	struct sk_buff_head atb_rxq;
	wait_queue_head_t atb_wq;
	int atb_open;
	struct cp_iod iod[CP_NR_IODS];

	/* Beyond the shared state: what keeps the AP's own paths apart. */
	spinlock_t tx_lock;	     /* one AP-to-CP message at a time */
	struct mutex cmd_lock;	     /* modem commands and wakelock against reset, boot on, download start */
	struct mutex boot_tx_lock;   /* one writer of the boot TX ring */
	struct mutex boot_rx_lock;   /* one reader of the boot RX ring */
	struct wakeup_source *cp_ws; /* the modem's wakelock, apart from the message holds */
	int irq;
	atomic_t refs; /* the bound device and every open file */
	bool gone;     /* unbound: open files see -ENODEV */
};

/* modemkeeper.cpp */
void cp_put(struct cp_dev *cp);
/* The wake_ms parameter: how long each CP message keeps the AP awake. */
unsigned int cp_wake_ms(void);

/* sbd.cpp */
#define CP_SBD_BASE 0xB200000u
/* The SBD area's first words: its magic, a second word, then the boot channel's ring indexes. */
#define SBD_MAGIC_OFF 0x00
#define SBD_WORD1_OFF 0x04
#define BOOT_TX_WP 0x18
#define BOOT_TX_RP 0x1c
#define BOOT_RX_WP 0x20
#define BOOT_RX_RP 0x24
#define CP_SBD_WINDOW 0x500000u
#define CP_UL 0
#define CP_DL 1
#define CP_DOORBELL 0x81
#define CP_PS_LINK 8
#define CP_ZC_LINK 9
struct cp_link {
	u8 ch;
	u8 packet;
	u8 zero_copy;
	u8 pad;
	u16 slots[2];
	u16 buf_size[2];
};
/* modem_spare: the zero-copy buffers of link 9 downlink and the pktproc ring. */
#define ZC_ADDR0 0x05f00082u
#define ZC_STRIDE 2560
#define ZC_AREA 0x1100000u
#define ZC_DATA 130
#define ZC_MAX 2430
#define PKTPROC_DESCS 8192
/* Ring header words: the ring's and the data's addresses as the CP sees them, the count, the indexes. */
#define PKTPROC_RING_ADDR 0x00
#define PKTPROC_COUNT 0x04
#define PKTPROC_DATA_ADDR 0x08
#define PKTPROC_RING 0x100
#define PKTPROC_DESC_SIZE 24
#define PKTPROC_FORE 0x0c
#define PKTPROC_REAR 0x10
#define PKTPROC_CP_BASE 0x50000000u
#define PKTPROC_CP_DATA 0x50100000u
#define PKTPROC_DATA_END 0x1100000u

extern const struct cp_link cp_links[CP_NR_LINKS];
void cp_sbd_build(struct cp_dev *cp);
void cp_write_init_end_data(struct cp_dev *cp);

/* ring.cpp */
int cp_ul_put(struct cp_dev *cp, unsigned int link, const void *data, u32 len, u32 size_word);
bool cp_ul_has_room(struct cp_dev *cp, unsigned int link);
void cp_dl_pass(struct cp_dev *cp);
void cp_rx_free_all(struct cp_dev *cp);

/* mbox.cpp */
void cp_send_msg(struct cp_dev *cp, u32 msg);
int cp_mbox_request(struct cp_dev *cp);
void cp_try_init_end(struct cp_dev *cp);
void cp_set_pda_active(struct cp_dev *cp, int active);

/* ps.cpp */
#define CP_PS_MTU_MAX 2048
bool cp_ps_deliver(struct cp_dev *cp, unsigned int ch, const u8 __iomem *src, u32 len);
void cp_ps_wake(struct cp_dev *cp);
void cp_ps_register(struct cp_dev *cp);
void cp_ps_unregister(struct cp_dev *cp);

/* atb.cpp */
extern const struct file_operations cp_atb_fops;
void cp_atb_drop_port(struct cp_dev *cp);

/* iod.cpp */
int cp_iod_register(struct cp_dev *cp);
void cp_iod_unregister(struct cp_dev *cp);
void cp_iod_init(struct cp_dev *cp);
void cp_iod_wake_all(struct cp_dev *cp);
void cp_iod_queue(struct cp_iod *iod, struct sk_buff *skb);
bool cp_iod_has_room(struct cp_iod *iod, u32 len);
struct cp_iod *cp_iod_by_ch(struct cp_dev *cp, u8 ch);

/* Mailbox registers. */
#define CP_MBOX_CTRL 0x00
#define CP_MBOX_CLEAR 0x0c
#define CP_MBOX_MASK 0x10
#define CP_MBOX_STATUS 0x14
#define CP_MBOX_RAISE 0x1c
#define CP_MBOX_AP2CP_MSG 0x80
#define CP_MBOX_CP2AP_MSG 0x84
#define CP_MBOX_AP_STATUS 0x88
#define CP_MBOX_CP_STATUS 0x8c
#define CP_MBOX_AP_TIME 0xa4
#define CP_MBOX_WORDS_END 0x180

#define CP_RAISE_MSG 1
#define CP_RAISE_RESET 2
#define CP_RAISE_SLEEP 8

#define CP_INT_MSG BIT(16)
#define CP_INT_STATUS BIT(18)
#define CP_INT_WAKELOCK BIT(24)
#define CP_INT_AP_BITS 0xffff0000u

#define CP_AP_STATUS_ACTIVE BIT(5)
#define CP_CP_STATUS_WAKELOCK BIT(6)
