#pragma once
/*
 * WWAN ports, from the platform module `wwan`: a driver creates a port of a
 * control protocol under its device, and the core offers it to user space
 * as the character device /dev/wwan<N><type><M> (wwan0at0).
 */
#include <linux/poll.h>
#include <linux/skbuff.h>
#include <linux/types.h>

struct device;
struct wwan_port;

enum wwan_port_type {
	WWAN_PORT_AT,
	WWAN_PORT_MBIM,
	WWAN_PORT_QMI,
	WWAN_PORT_QCDM,
	WWAN_PORT_FIREHOSE,
	WWAN_PORT_XMMRPC,
	WWAN_PORT_FASTBOOT,
	WWAN_PORT_ADB,
	WWAN_PORT_MIPC,
	__WWAN_PORT_MAX,
	WWAN_PORT_MAX = __WWAN_PORT_MAX - 1,
	WWAN_PORT_UNKNOWN,
};

struct wwan_port_caps {
	size_t frag_len;
	unsigned int headroom_len;
};

/* start runs at the port's open, stop at its close (or its removal). */
struct wwan_port_ops {
	int (*start)(struct wwan_port *port);
	void (*stop)(struct wwan_port *port);
	/* Takes the buffer on success; on an error the core frees it. */
	int (*tx)(struct wwan_port *port, struct sk_buff *skb);
	int (*tx_blocking)(struct wwan_port *port, struct sk_buff *skb);
	__poll_t (*tx_poll)(struct wwan_port *port, struct file *filp, poll_table *wait);
};

struct wwan_port *wwan_create_port(struct device *parent, enum wwan_port_type type,
				   const struct wwan_port_ops *ops, struct wwan_port_caps *caps, void *drvdata);
void wwan_remove_port(struct wwan_port *port);
/* Data for the port's readers; the port takes the buffer. */
void wwan_port_rx(struct wwan_port *port, struct sk_buff *skb);
void wwan_port_txoff(struct wwan_port *port);
void wwan_port_txon(struct wwan_port *port);
void *wwan_port_get_drvdata(struct wwan_port *port);
