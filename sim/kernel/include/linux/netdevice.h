#pragma once
/*
 * Network devices: allocation and registration, the operations a driver
 * gives, its statistics, the transmit queue's state and the receive entry.
 * Each device has one transmit queue with a FIFO of tx_queue_len packets in
 * front of it, run in softirq context; received packets go through a
 * backlog, also drained in softirq context, to the packet sockets.
 */
#include <asm/byteorder.h>
#include <linux/atomic.h>
#include <linux/device.h>
#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/if_ether.h>
#include <linux/jiffies.h>
#include <linux/skbuff.h>
#include <linux/types.h>

struct netlink_ext_ack;

#define NET_NAME_UNKNOWN 0
#define NET_NAME_ENUM 1
#define NET_NAME_PREDICTABLE 2
#define NET_NAME_USER 3
#define NET_NAME_RENAMED 4

#define NET_RX_SUCCESS 0
#define NET_RX_DROP 1
#define NET_XMIT_SUCCESS 0x00
#define NET_XMIT_DROP 0x01
#define NET_XMIT_CN 0x02

enum netdev_tx {
	NETDEV_TX_OK = 0x00,
	NETDEV_TX_BUSY = 0x10,
};
typedef enum netdev_tx netdev_tx_t;

struct net_device_stats {
	unsigned long rx_packets;
	unsigned long tx_packets;
	unsigned long rx_bytes;
	unsigned long tx_bytes;
	unsigned long rx_errors;
	unsigned long tx_errors;
	unsigned long rx_dropped;
	unsigned long tx_dropped;
	unsigned long multicast;
	unsigned long collisions;
	unsigned long rx_length_errors;
	unsigned long rx_over_errors;
	unsigned long rx_crc_errors;
	unsigned long rx_frame_errors;
	unsigned long rx_fifo_errors;
	unsigned long rx_missed_errors;
	unsigned long tx_aborted_errors;
	unsigned long tx_carrier_errors;
	unsigned long tx_fifo_errors;
	unsigned long tx_heartbeat_errors;
	unsigned long tx_window_errors;
	unsigned long rx_compressed;
	unsigned long tx_compressed;
};

/* Transmit queue state bits. */
#define __QUEUE_STATE_DRV_XOFF 0

struct netdev_queue {
	struct net_device *dev;
	unsigned long state;
	unsigned long trans_start;
};

struct net_device_ops {
	int (*ndo_init)(struct net_device *dev);
	void (*ndo_uninit)(struct net_device *dev);
	int (*ndo_open)(struct net_device *dev);
	int (*ndo_stop)(struct net_device *dev);
	netdev_tx_t (*ndo_start_xmit)(struct sk_buff *skb, struct net_device *dev);
	int (*ndo_change_mtu)(struct net_device *dev, int new_mtu);
};

struct header_ops;
struct vesk_netdev_core;

/* Device state bits (dev->state). */
#define __LINK_STATE_START 0
#define __LINK_STATE_PRESENT 1
#define __LINK_STATE_NOCARRIER 2

enum netdev_reg_state {
	NETREG_UNINITIALIZED = 0,
	NETREG_REGISTERED,
	NETREG_UNREGISTERING,
	NETREG_UNREGISTERED,
	NETREG_RELEASED,
};

struct net_device {
	char name[IFNAMSIZ];
	unsigned char name_assign_type;
	int ifindex;
	unsigned long state;
	unsigned int flags;
	unsigned short type;
	unsigned short hard_header_len;
	unsigned char addr_len;
	unsigned char operstate;
	unsigned int mtu;
	unsigned int min_mtu;
	unsigned int max_mtu;
	unsigned int tx_queue_len;
	const struct net_device_ops *netdev_ops;
	const struct header_ops *header_ops;
	struct net_device_stats stats;
	struct netdev_queue *_tx;
	unsigned int num_tx_queues;
	unsigned int real_num_tx_queues;
	unsigned int num_rx_queues;
	bool needs_free_netdev;
	void (*priv_destructor)(struct net_device *dev);
	enum netdev_reg_state reg_state;
	struct device dev;
	/* The core's own bookkeeping: qdisc, names, sysfs. */
	struct vesk_netdev_core *core;
};

struct net_device *alloc_netdev_mqs(int sizeof_priv, const char *name, unsigned char name_assign_type,
				    void (*setup)(struct net_device *), unsigned int txqs, unsigned int rxqs);
#define alloc_netdev(sizeof_priv, name, name_assign_type, setup) \
	alloc_netdev_mqs(sizeof_priv, name, name_assign_type, setup, 1, 1)
void free_netdev(struct net_device *dev);
int register_netdev(struct net_device *dev);
void unregister_netdev(struct net_device *dev);

/* The private area follows the device, aligned as the kernel aligns it. */
#define NETDEV_ALIGN 32
static inline void *netdev_priv(const struct net_device *dev)
{
	return (char *)dev + ((sizeof(struct net_device) + NETDEV_ALIGN - 1) & ~(size_t)(NETDEV_ALIGN - 1));
}

#define SET_NETDEV_DEV(net, pdev) ((net)->dev.parent = (pdev))

static inline bool netif_running(const struct net_device *dev)
{
	return READ_ONCE(dev->state) & (1ul << __LINK_STATE_START);
}

static inline struct netdev_queue *netdev_get_tx_queue(const struct net_device *dev, unsigned int index)
{
	return &dev->_tx[index];
}

static inline void txq_trans_cond_update(struct netdev_queue *txq)
{
	if (READ_ONCE(txq->trans_start) != jiffies)
		WRITE_ONCE(txq->trans_start, jiffies);
}

static inline bool netif_tx_queue_stopped(const struct netdev_queue *txq)
{
	return READ_ONCE(txq->state) & (1ul << __QUEUE_STATE_DRV_XOFF);
}
static inline bool netif_queue_stopped(const struct net_device *dev)
{
	return netif_tx_queue_stopped(netdev_get_tx_queue(dev, 0));
}
void netif_tx_stop_queue(struct netdev_queue *txq);
void netif_tx_start_queue(struct netdev_queue *txq);
/* Starts a stopped queue and schedules its qdisc to run again. */
void netif_tx_wake_queue(struct netdev_queue *txq);
static inline void netif_stop_queue(struct net_device *dev) { netif_tx_stop_queue(netdev_get_tx_queue(dev, 0)); }
static inline void netif_start_queue(struct net_device *dev) { netif_tx_start_queue(netdev_get_tx_queue(dev, 0)); }
static inline void netif_wake_queue(struct net_device *dev) { netif_tx_wake_queue(netdev_get_tx_queue(dev, 0)); }

void netif_carrier_on(struct net_device *dev);
void netif_carrier_off(struct net_device *dev);
static inline bool netif_carrier_ok(const struct net_device *dev)
{
	return !(READ_ONCE(dev->state) & (1ul << __LINK_STATE_NOCARRIER));
}

/* Any context: the packet goes to the backlog, delivered in softirq context. */
int netif_rx(struct sk_buff *skb);
/* Through the device's qdisc; the buffer is the core's from here on. */
int dev_queue_xmit(struct sk_buff *skb);

/* Administrative changes, as the socket ioctls and sysfs make them. */
int dev_open(struct net_device *dev, struct netlink_ext_ack *extack);
void dev_close(struct net_device *dev);
int dev_set_mtu(struct net_device *dev, int new_mtu);
unsigned int dev_get_flags(const struct net_device *dev);
int dev_change_flags(struct net_device *dev, unsigned int flags, struct netlink_ext_ack *extack);
struct net_device *dev_get_by_index(int ifindex);
struct net_device *dev_get_by_name(const char *name);
void dev_hold(struct net_device *dev);
void dev_put(struct net_device *dev);
void rtnl_lock(void);
void rtnl_unlock(void);
