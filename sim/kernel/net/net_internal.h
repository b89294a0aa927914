// The network core's state, shared by its files.
#pragma once

#include <linux/mutex.h>
#include <linux/skbuff.h>
#include <linux/wait.h>

#include "core/kernel.h"

#include <map>
#include <unordered_set>
#include <vector>

struct sk_buff;
struct net_device;

namespace vesk::net {

struct SkbArea : Area {
	std::unordered_set<sk_buff *> live;
	void late_shutdown() override;
};
SkbArea &skbs();

struct NetArea : Area {
	NetArea();
	std::map<int, net_device *> by_index;
	int next_ifindex = 1;
	struct mutex rtnl;
	// Received packets on their way to the sockets, as the per-CPU backlog.
	struct sk_buff_head backlog;
	uint64_t backlog_event = 0;
	unsigned long backlog_dropped = 0;
	std::vector<struct sock *> sockets;
	void shutdown() override;
};
NetArea &net_area();

// Softirq context for the code between: nothing sleeps, no task switches.
struct SoftirqSection {
	SoftirqSection();
	~SoftirqSection();
	SoftirqSection(const SoftirqSection &) = delete;
	SoftirqSection &operator=(const SoftirqSection &) = delete;
};

// af_packet: a received packet to every socket that wants it (softirq).
void packet_deliver(struct sk_buff *skb);
// A device leaves: the sockets bound to it see ENETDOWN.
void packet_dev_unregister(struct net_device *dev);
// The socket ioctls on interfaces (SIOCGIFINDEX ...), with a user ifreq.
long dev_ioctl(unsigned int cmd, void *arg);

} // namespace vesk::net

// The core's record beside each device: its qdisc and counters.
struct vesk_netdev_core {
	struct sk_buff_head q;
	// A packet the driver answered BUSY to: first out on the next run.
	struct sk_buff *requeued = nullptr;
	bool running = false;
	uint64_t tx_event = 0;
	unsigned long qdisc_drops = 0;
	unsigned long rx_dropped = 0;
	int refs = 0;
};
