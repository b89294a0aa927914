// Network devices: registration with enumerated names and interface
// indices, up and down, carrier, the FIFO qdisc in front of each device's
// transmit queue, the receive backlog, and what user space reads of them
// (/sys/class/net/NAME/ and /proc/net/dev).
#include <linux/device.h>
#include <linux/errno.h>
#include <linux/kernel.h>
#include <linux/mutex.h>
#include <linux/netdevice.h>
#include <linux/skbuff.h>
#include <linux/slab.h>
#include <linux/sysfs.h>

#include "base/base.h"
#include "core/boot_hooks.h"
#include "core/kernel.h"
#include "core/sched.h"
#include "fs/procfs.h"
#include "fs/sysfs.h"
#include "net_internal.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

namespace vesk::net {

namespace {

// netif_rx drops once the backlog already holds this many packets.
constexpr unsigned int NETDEV_MAX_BACKLOG = 1000;
// Packets one qdisc run hands the driver before it lets others run.
constexpr int DEV_TX_WEIGHT = 64;
// A driver that answers BUSY without stopping its queue is offered the
// packet again this much later, so a run never spins at one instant.
constexpr uint64_t BUSY_RETRY_NS = 1000;

} // namespace

NetArea::NetArea()
{
	mutex_init(&rtnl);
	skb_queue_head_init(&backlog);
}

NetArea &net_area()
{
	return Kernel::get().area<NetArea>();
}

void NetArea::shutdown()
{
	// Cancels a pending backlog run and frees what is queued. No new packets may be queued by
	// then.
	if (backlog_event)
		sched().cancel_event(backlog_event);
	backlog_event = 0;
	__skb_queue_purge(&backlog);
}

SoftirqSection::SoftirqSection()
{
	// Raises sched().softirq for the object's lifetime and lowers it on destruction, so nested
	// sections stack.
	sched().softirq++;
}

SoftirqSection::~SoftirqSection()
{
	sched().softirq--;
}

namespace {

void qdisc_run(struct net_device *dev);

void qdisc_schedule(struct net_device *dev, uint64_t delay_ns)
{
	vesk_netdev_core *c = dev->core;
	// At most one pending transmit run per device, and none while it is not running. The event
	// clears tx_event before running, so the run can schedule the next one.
	if (c->tx_event || !netif_running(dev))
		return;
	c->tx_event = sched().add_event(sched().now() + delay_ns, EventClass::Kernel, [dev] {
		dev->core->tx_event = 0;
		SoftirqSection bh;
		qdisc_run(dev);
	});
}

void qdisc_purge(struct net_device *dev)
{
	vesk_netdev_core *c = dev->core;
	SoftirqSection bh;
	if (c->tx_event)
		sched().cancel_event(c->tx_event);
	c->tx_event = 0;
	// A packet the driver refused is freed along with the queue.
	if (c->requeued) {
		kfree_skb(c->requeued);
		c->requeued = nullptr;
	}
	__skb_queue_purge(&c->q);
}

// Hands queued packets to the driver until the queue stops or empties.
void qdisc_run(struct net_device *dev)
{
	vesk_netdev_core *c = dev->core;
	struct netdev_queue *txq = netdev_get_tx_queue(dev, 0);
	// Guards against re-entry, as when the driver queues or wakes from inside ndo_start_xmit. The
	// outer loop then picks up what was queued.
	if (c->running)
		return;
	c->running = true;
	for (int quota = DEV_TX_WEIGHT;; quota--) {
		if (!netif_running(dev))
			break;
		// After 64 packets the run yields: with 70 queued and the queue never stopping, 64 go now
		// and a new event at the same time sends the last 6.
		if (!quota) {
			qdisc_schedule(dev, 0);
			break;
		}
		// A refused packet goes before anything queued after it, so order is kept.
		struct sk_buff *skb = c->requeued;
		if (skb)
			c->requeued = nullptr;
		else
			skb = __skb_dequeue(&c->q);
		if (!skb)
			break;
		// With the queue stopped, the packet waits in requeued until netif_tx_wake_queue schedules
		// a run.
		if (netif_tx_queue_stopped(txq)) {
			c->requeued = skb;
			break;
		}
		netdev_tx_t (*xmit)(struct sk_buff *, struct net_device *) = dev->netdev_ops->ndo_start_xmit;
		// The driver's transmit function is set as owner while the driver holds the buffer. On
		// BUSY the buffer comes back and the mark is cleared.
		vesk_skb_set_owner(skb, (const void *)xmit);
		if (xmit(skb, dev) == NETDEV_TX_BUSY) {
			vesk_skb_set_owner(skb, nullptr);
			c->requeued = skb;
			// BUSY with the queue stopped waits for the wake instead.
			if (!netif_tx_queue_stopped(txq))
				qdisc_schedule(dev, BUSY_RETRY_NS);
			break;
		}
	}
	c->running = false;
}

void backlog_run()
{
	NetArea &a = net_area();
	// Cleared first, so netif_rx during delivery schedules a fresh run instead of relying on this
	// one.
	a.backlog_event = 0;
	SoftirqSection bh;
	struct sk_buff *skb;
	while ((skb = skb_dequeue(&a.backlog))) {
		packet_deliver(skb);
		consume_skb(skb);
	}
}

// Indexed by operstate value. Only unknown (0), down (2) and up (6) are ever set here.
const char *const operstates[] = {"unknown", "notpresent", "down", "lowerlayerdown", "testing", "dormant", "up"};
constexpr unsigned char IF_OPER_UNKNOWN_ = 0, IF_OPER_DOWN_ = 2, IF_OPER_UP_ = 6;

struct net_device *to_net_dev(struct device *d)
{
	return container_of(d, struct net_device, dev);
}

struct net_device_stats dev_get_stats(const struct net_device *dev)
{
	struct net_device_stats s = dev->stats;
	// Adds the drops netif_rx counted for this device, which the driver's own stats lack.
	s.rx_dropped += dev->core ? dev->core->rx_dropped : 0;
	return s;
}

void netdev_release(struct device *d)
{
	struct net_device *dev = to_net_dev(d);
	delete dev->core;
	kfree(dev->_tx);
	kfree(dev);
}

bool name_taken(const std::string &name)
{
	for (auto &[idx, dev] : net_area().by_index)
		if (name == dev->name)
			return true;
	return false;
}

// "rmnet%d": the lowest number free, as the kernel enumerates.
int dev_alloc_name(struct net_device *dev)
{
	const char *pct = strchr(dev->name, '%');
	if (!pct)
		return name_taken(dev->name) ? -EEXIST : 0;
	if (pct[1] != 'd' || strchr(pct + 1, '%'))
		return -EINVAL;
	std::string fmt = dev->name;
	for (int i = 0; i < 32768; i++) {
		char buf[IFNAMSIZ * 2];
		snprintf(buf, sizeof(buf), fmt.c_str(), i);
		if (strlen(buf) >= IFNAMSIZ)
			return -EINVAL;
		if (!name_taken(buf)) {
			strscpy(dev->name, buf, IFNAMSIZ);
			return 0;
		}
	}
	return -ENFILE;
}

/* /sys/class/net/NAME/ */

#define NETDEV_SHOW(field, fmt)                                                                  \
	ssize_t field##_show(struct device *d, struct device_attribute *, char *buf)             \
	{                                                                                        \
		return sysfs_emit(buf, fmt "\n", to_net_dev(d)->field);                          \
	}

// Each of these files prints the field as stored, with no lock.
NETDEV_SHOW(type, "%u")
NETDEV_SHOW(ifindex, "%d")
NETDEV_SHOW(mtu, "%u")
NETDEV_SHOW(flags, "%#x")
NETDEV_SHOW(tx_queue_len, "%u")

ssize_t operstate_show(struct device *d, struct device_attribute *, char *buf)
{
	struct net_device *dev = to_net_dev(d);
	// A device that is not running reads as down, whatever operstate holds.
	unsigned char st = netif_running(dev) ? READ_ONCE(dev->operstate) : IF_OPER_DOWN_;
	return sysfs_emit(buf, "%s\n", st < ARRAY_SIZE(operstates) ? operstates[st] : "unknown");
}

ssize_t carrier_show(struct device *d, struct device_attribute *, char *buf)
{
	struct net_device *dev = to_net_dev(d);
	// Carrier is not reported for a device that is down.
	if (!netif_running(dev))
		return -EINVAL;
	return sysfs_emit(buf, "%d\n", netif_carrier_ok(dev) ? 1 : 0);
}

// A number written to a file, applied under the RTNL.
ssize_t netdev_store(struct device *d, const char *buf, size_t count, int (*set)(struct net_device *, unsigned long))
{
	unsigned long v;
	// Base 0, so "0x5dc" and "1500" mean the same value.
	int ret = kstrtoul(buf, 0, &v);
	if (ret)
		return ret;
	rtnl_lock();
	struct net_device *dev = to_net_dev(d);
	// The state is checked under the RTNL, so a write racing unregister_netdev gets -ENODEV
	// instead of touching a dying device.
	ret = dev->reg_state == NETREG_REGISTERED ? set(dev, v) : -ENODEV;
	rtnl_unlock();
	return ret ? ret : (ssize_t)count;
}

ssize_t mtu_store(struct device *d, struct device_attribute *, const char *buf, size_t count)
{
	return netdev_store(d, buf, count, [](struct net_device *dev, unsigned long v) {
		// Values above INT_MAX are refused before the cast could make them negative.
		return v > INT_MAX ? -EINVAL : dev_set_mtu(dev, (int)v);
	});
}

ssize_t flags_store(struct device *d, struct device_attribute *, const char *buf, size_t count)
{
	return netdev_store(d, buf, count, [](struct net_device *dev, unsigned long v) {
		// Goes through dev_change_flags, so only its changeable bits and IFF_UP have any effect.
		return dev_change_flags(dev, (unsigned int)v, nullptr);
	});
}

ssize_t tx_queue_len_store(struct device *d, struct device_attribute *, const char *buf, size_t count)
{
	return netdev_store(d, buf, count, [](struct net_device *dev, unsigned long v) {
		if (v > UINT_MAX)
			return -ERANGE;
		// Takes effect at the next dev_queue_xmit. Packets already queued beyond the new length
		// stay.
		WRITE_ONCE(dev->tx_queue_len, (unsigned int)v);
		return 0;
	});
}

DEVICE_ATTR_RO(type);
DEVICE_ATTR_RO(ifindex);
DEVICE_ATTR_RW(mtu);
DEVICE_ATTR_RW(flags);
DEVICE_ATTR_RW(tx_queue_len);
DEVICE_ATTR_RO(operstate);
DEVICE_ATTR_RO(carrier);

struct attribute *net_class_attrs[] = {
	&dev_attr_type.attr,	     &dev_attr_ifindex.attr,   &dev_attr_mtu.attr,     &dev_attr_flags.attr,
	&dev_attr_tx_queue_len.attr, &dev_attr_operstate.attr, &dev_attr_carrier.attr, nullptr,
};
const struct attribute_group net_class_group = {.attrs = net_class_attrs};

#define NETSTAT_ENTRY(field)                                                                     \
	ssize_t field##_show(struct device *d, struct device_attribute *, char *buf)             \
	{                                                                                        \
		return sysfs_emit(buf, "%lu\n", dev_get_stats(to_net_dev(d)).field);             \
	}                                                                                        \
	DEVICE_ATTR_RO(field)

NETSTAT_ENTRY(rx_packets);
NETSTAT_ENTRY(tx_packets);
NETSTAT_ENTRY(rx_bytes);
NETSTAT_ENTRY(tx_bytes);
NETSTAT_ENTRY(rx_errors);
NETSTAT_ENTRY(tx_errors);
NETSTAT_ENTRY(rx_dropped);
NETSTAT_ENTRY(tx_dropped);
NETSTAT_ENTRY(multicast);
NETSTAT_ENTRY(collisions);
NETSTAT_ENTRY(rx_length_errors);
NETSTAT_ENTRY(rx_over_errors);
NETSTAT_ENTRY(rx_crc_errors);
NETSTAT_ENTRY(rx_frame_errors);
NETSTAT_ENTRY(rx_fifo_errors);
NETSTAT_ENTRY(rx_missed_errors);
NETSTAT_ENTRY(tx_aborted_errors);
NETSTAT_ENTRY(tx_carrier_errors);
NETSTAT_ENTRY(tx_fifo_errors);
NETSTAT_ENTRY(tx_heartbeat_errors);
NETSTAT_ENTRY(tx_window_errors);
NETSTAT_ENTRY(rx_compressed);
NETSTAT_ENTRY(tx_compressed);

struct attribute *netstat_attrs[] = {
	&dev_attr_rx_packets.attr,
	&dev_attr_tx_packets.attr,
	&dev_attr_rx_bytes.attr,
	&dev_attr_tx_bytes.attr,
	&dev_attr_rx_errors.attr,
	&dev_attr_tx_errors.attr,
	&dev_attr_rx_dropped.attr,
	&dev_attr_tx_dropped.attr,
	&dev_attr_multicast.attr,
	&dev_attr_collisions.attr,
	&dev_attr_rx_length_errors.attr,
	&dev_attr_rx_over_errors.attr,
	&dev_attr_rx_crc_errors.attr,
	&dev_attr_rx_frame_errors.attr,
	&dev_attr_rx_fifo_errors.attr,
	&dev_attr_rx_missed_errors.attr,
	&dev_attr_tx_aborted_errors.attr,
	&dev_attr_tx_carrier_errors.attr,
	&dev_attr_tx_fifo_errors.attr,
	&dev_attr_tx_heartbeat_errors.attr,
	&dev_attr_tx_window_errors.attr,
	&dev_attr_rx_compressed.attr,
	&dev_attr_tx_compressed.attr,
	nullptr,
};
const struct attribute_group netstat_group = {.name = "statistics", .attrs = netstat_attrs};

// The statistics group appears as a subdirectory of the device's directory.
const struct attribute_group *net_class_groups[] = {&net_class_group, &netstat_group, nullptr};

std::string proc_net_dev()
{
	std::string out = "Inter-|   Receive                                                |  Transmit\n"
			  " face |bytes    packets errs drop fifo frame compressed multicast|"
			  "bytes    packets errs drop fifo colls carrier compressed\n";
	// Lines come in ifindex order, since by_index is a sorted map.
	for (auto &[idx, dev] : net_area().by_index) {
		struct net_device_stats s = dev_get_stats(dev);
		char line[320];
		// The drop column is rx_dropped plus rx_missed_errors. The frame and carrier columns are
		// sums of several error counters each.
		snprintf(line, sizeof(line),
			 "%6s: %7lu %7lu %4lu %4lu %4lu %5lu %10lu %9lu %8lu %7lu %4lu %4lu %4lu %5lu %7lu %10lu\n",
			 dev->name, s.rx_bytes, s.rx_packets, s.rx_errors, s.rx_dropped + s.rx_missed_errors,
			 s.rx_fifo_errors, s.rx_length_errors + s.rx_over_errors + s.rx_crc_errors + s.rx_frame_errors,
			 s.rx_compressed, s.multicast, s.tx_bytes, s.tx_packets, s.tx_errors, s.tx_dropped,
			 s.tx_fifo_errors, s.collisions,
			 s.tx_carrier_errors + s.tx_aborted_errors + s.tx_window_errors + s.tx_heartbeat_errors,
			 s.tx_compressed);
		out += line;
	}
	return out;
}

BootHook proc_net_dev_file(32, [] { proc::create("net/dev", proc_net_dev); });

} // namespace

} // namespace vesk::net

using namespace vesk;
using namespace vesk::net;

void rtnl_lock(void)
{
	// One mutex in NetArea serializes registration, lookups by name and index, and configuration
	// changes.
	mutex_lock(&net_area().rtnl);
}

void rtnl_unlock(void)
{
	mutex_unlock(&net_area().rtnl);
}

struct net_device *alloc_netdev_mqs(int sizeof_priv, const char *name, unsigned char name_assign_type,
				    void (*setup)(struct net_device *), unsigned int txqs, unsigned int rxqs)
{
	// Every invalid argument, a long name included, gets the same message.
	if (txqs < 1 || rxqs < 1 || sizeof_priv < 0 || strlen(name) >= IFNAMSIZ) {
		pr_err("alloc_netdev: Unable to allocate device with zero queues\n");
		return nullptr;
	}
	// The private area starts at the device size rounded up to NETDEV_ALIGN: with a 1000-byte
	// device and an alignment of 32 it starts at 1024.
	size_t size = ((sizeof(struct net_device) + NETDEV_ALIGN - 1) & ~(size_t)(NETDEV_ALIGN - 1)) + (size_t)sizeof_priv;
	// Zeroed, so every field starts at zero until setup fills it in.
	auto *dev = static_cast<struct net_device *>(kzalloc(size, GFP_KERNEL));
	if (!dev)
		return nullptr;
	dev->_tx = static_cast<struct netdev_queue *>(kcalloc(txqs, sizeof(struct netdev_queue), GFP_KERNEL));
	if (!dev->_tx) {
		kfree(dev);
		return nullptr;
	}
	for (unsigned int i = 0; i < txqs; i++)
		dev->_tx[i].dev = dev;
	dev->num_tx_queues = dev->real_num_tx_queues = txqs;
	dev->num_rx_queues = rxqs;
	dev->core = new vesk_netdev_core;
	skb_queue_head_init(&dev->core->q);
	strscpy(dev->name, name, IFNAMSIZ);
	dev->name_assign_type = name_assign_type;
	dev->operstate = IF_OPER_UNKNOWN_;
	// From here on, the memory is freed only through the device's release, when its last reference
	// goes.
	device_initialize(&dev->dev);
	dev->dev.release = netdev_release;
	// setup runs last, so it can override any default set above.
	setup(dev);
	return dev;
}

void free_netdev(struct net_device *dev)
{
	if (!dev)
		return;
	// A registered device is left alone and reported instead of freed.
	if (dev->reg_state == NETREG_REGISTERED || dev->reg_state == NETREG_UNREGISTERING) {
		report_bug("netdev", std::string("free_netdev of ") + dev->name + ", still registered");
		return;
	}
	dev->reg_state = NETREG_RELEASED;
	// Drops the reference device_initialize created. netdev_release frees the memory once no other
	// reference remains.
	put_device(&dev->dev);
}

int register_netdev(struct net_device *dev)
{
	NetArea &a = net_area();
	int ret;

	rtnl_lock();
	// Only a fresh device can register, and only once.
	if (dev->reg_state != NETREG_UNINITIALIZED) {
		ret = -EINVAL;
		goto out;
	}
	ret = dev_alloc_name(dev);
	if (ret)
		goto out;
	if (dev->netdev_ops->ndo_init) {
		ret = dev->netdev_ops->ndo_init(dev);
		if (ret)
			goto out;
	}
	// The index is taken before device_add, so a failure after this point still uses up a number.
	dev->ifindex = a.next_ifindex++;
	dev_set_name(&dev->dev, "%s", dev->name);
	dev->dev.groups = net_class_groups;
	ret = device_add(&dev->dev);
	// ndo_init has already run, so its work is undone through ndo_uninit.
	if (ret) {
		if (dev->netdev_ops->ndo_uninit)
			dev->netdev_ops->ndo_uninit(dev);
		goto out;
	}
	sysfs::class_add_device("net", &dev->dev);
	set_bit(__LINK_STATE_PRESENT, &dev->state);
	dev->reg_state = NETREG_REGISTERED;
	// Added to by_index last, so lookups find the device only once it is fully registered.
	a.by_index[dev->ifindex] = dev;
out:
	rtnl_unlock();
	return ret;
}

void unregister_netdev(struct net_device *dev)
{
	NetArea &a = net_area();

	rtnl_lock();
	if (dev->reg_state != NETREG_REGISTERED) {
		rtnl_unlock();
		report_bug("netdev", std::string("unregister_netdev of ") + dev->name + ", not registered");
		return;
	}
	// Closing first stops transmission and calls ndo_stop while the device can still be found.
	dev_close(dev);
	dev->reg_state = NETREG_UNREGISTERING;
	a.by_index.erase(dev->ifindex);
	// Without the present bit, dev_open and dev_set_mtu give -ENODEV from now on.
	clear_bit(__LINK_STATE_PRESENT, &dev->state);
	packet_dev_unregister(dev);
	{
		// What the backlog still holds for it goes now (flush_backlog).
		SoftirqSection bh;
		struct sk_buff_head keep;
		skb_queue_head_init(&keep);
		struct sk_buff *skb;
		// Drains the whole backlog and puts back the other devices' packets in their original
		// order.
		while ((skb = skb_dequeue(&a.backlog))) {
			if (skb->dev == dev)
				kfree_skb(skb);
			else
				__skb_queue_tail(&keep, skb);
		}
		while ((skb = __skb_dequeue(&keep)))
			skb_queue_tail(&a.backlog, skb);
	}
	qdisc_purge(dev);
	if (dev->netdev_ops->ndo_uninit)
		dev->netdev_ops->ndo_uninit(dev);
	sysfs::class_remove_device("net", &dev->dev);
	device_del(&dev->dev);
	dev->reg_state = NETREG_UNREGISTERED;
	rtnl_unlock();
	// Checked after the RTNL is released. Any count left means dev_hold calls without a matching
	// dev_put.
	if (dev->core->refs)
		report_bug("netdev", std::string("unregister_netdevice: waiting for ") + dev->name +
					     " to become free. Usage count = " + std::to_string(dev->core->refs));
	if (dev->needs_free_netdev) {
		if (dev->priv_destructor)
			dev->priv_destructor(dev);
		free_netdev(dev);
	}
}

void netif_tx_stop_queue(struct netdev_queue *txq)
{
	set_bit(__QUEUE_STATE_DRV_XOFF, &txq->state);
}

void netif_tx_start_queue(struct netdev_queue *txq)
{
	clear_bit(__QUEUE_STATE_DRV_XOFF, &txq->state);
}

void netif_tx_wake_queue(struct netdev_queue *txq)
{
	// A run is scheduled only if the queue was actually stopped.
	if (test_and_clear_bit(__QUEUE_STATE_DRV_XOFF, &txq->state))
		qdisc_schedule(txq->dev, 0);
}

void netif_carrier_on(struct net_device *dev)
{
	// operstate changes only on a real transition of the no-carrier bit, so repeated calls do
	// nothing.
	if (test_and_clear_bit(__LINK_STATE_NOCARRIER, &dev->state))
		WRITE_ONCE(dev->operstate, IF_OPER_UP_);
}

void netif_carrier_off(struct net_device *dev)
{
	if (!test_and_set_bit(__LINK_STATE_NOCARRIER, &dev->state))
		WRITE_ONCE(dev->operstate, IF_OPER_DOWN_);
}

int netif_rx(struct sk_buff *skb)
{
	NetArea &a = net_area();
	// A packet without a device, or one arriving to a full backlog, is freed and counted, per
	// device when there is one and in the global drop count.
	if (!skb->dev || skb_queue_len(&a.backlog) >= NETDEV_MAX_BACKLOG) {
		if (skb->dev)
			skb->dev->core->rx_dropped++;
		a.backlog_dropped++;
		kfree_skb(skb);
		return NET_RX_DROP;
	}
	vesk_skb_set_owner(skb, nullptr);
	skb_queue_tail(&a.backlog, skb);
	// One pending backlog run at the current time serves every packet queued before it runs.
	if (!a.backlog_event)
		a.backlog_event = sched().add_event(sched().now(), EventClass::Kernel, backlog_run);
	return NET_RX_SUCCESS;
}

int dev_queue_xmit(struct sk_buff *skb)
{
	struct net_device *dev = skb->dev;
	vesk_netdev_core *c = dev->core;
	SoftirqSection bh;

	vesk_skb_set_owner(skb, nullptr);
	if (!netif_running(dev)) {
		kfree_skb(skb);
		return NET_XMIT_CN;
	}
	// The limit is read each time: with tx_queue_len 1000, the 1001st packet still queued is
	// dropped.
	if (skb_queue_len(&c->q) >= READ_ONCE(dev->tx_queue_len)) {
		c->qdisc_drops++;
		kfree_skb(skb);
		return NET_XMIT_DROP;
	}
	__skb_queue_tail(&c->q, skb);
	// The qdisc runs at once, in softirq context, so an idle driver gets the packet before this
	// returns.
	qdisc_run(dev);
	return NET_XMIT_SUCCESS;
}

int dev_open(struct net_device *dev, struct netlink_ext_ack *)
{
	if (dev->flags & IFF_UP)
		return 0;
	if (!test_bit(__LINK_STATE_PRESENT, &dev->state))
		return -ENODEV;
	// The start bit is set before ndo_open, so netif_running is already true inside it. A failure
	// clears it again.
	set_bit(__LINK_STATE_START, &dev->state);
	if (dev->netdev_ops->ndo_open) {
		int ret = dev->netdev_ops->ndo_open(dev);
		if (ret) {
			clear_bit(__LINK_STATE_START, &dev->state);
			return ret;
		}
	}
	dev->flags |= IFF_UP;
	return 0;
}

void dev_close(struct net_device *dev)
{
	if (!(dev->flags & IFF_UP))
		return;
	// The start bit is cleared before the purge and ndo_stop, so a pending or re-entered qdisc run
	// sends nothing more.
	clear_bit(__LINK_STATE_START, &dev->state);
	qdisc_purge(dev);
	if (dev->netdev_ops->ndo_stop)
		dev->netdev_ops->ndo_stop(dev);
	dev->flags &= ~IFF_UP;
}

int dev_set_mtu(struct net_device *dev, int new_mtu)
{
	// The same MTU succeeds even on a device that is no longer present.
	if (new_mtu == (int)dev->mtu)
		return 0;
	if (new_mtu < 0 || (unsigned int)new_mtu < dev->min_mtu)
		return -EINVAL;
	// A max_mtu of zero means no upper limit.
	if (dev->max_mtu > 0 && (unsigned int)new_mtu > dev->max_mtu)
		return -EINVAL;
	if (!test_bit(__LINK_STATE_PRESENT, &dev->state))
		return -ENODEV;
	// A driver hook replaces the store below, so the driver must set dev->mtu itself.
	if (dev->netdev_ops->ndo_change_mtu)
		return dev->netdev_ops->ndo_change_mtu(dev, new_mtu);
	WRITE_ONCE(dev->mtu, (unsigned int)new_mtu);
	return 0;
}

unsigned int dev_get_flags(const struct net_device *dev)
{
	// RUNNING, LOWER_UP and DORMANT are never taken from dev->flags. They come from the run state,
	// operstate and carrier.
	unsigned int flags = dev->flags & ~(IFF_RUNNING | IFF_LOWER_UP | IFF_DORMANT);
	if (netif_running(dev)) {
		if (dev->operstate == IF_OPER_UP_ || dev->operstate == IF_OPER_UNKNOWN_)
			flags |= IFF_RUNNING;
		if (netif_carrier_ok(dev))
			flags |= IFF_LOWER_UP;
	}
	return flags;
}

int dev_change_flags(struct net_device *dev, unsigned int flags, struct netlink_ext_ack *extack)
{
	const unsigned int changeable =
		IFF_DEBUG | IFF_NOTRAILERS | IFF_NOARP | IFF_DYNAMIC | IFF_MULTICAST | IFF_PORTSEL | IFF_AUTOMEDIA;
	unsigned int old = dev->flags;
	// Only the changeable bits are copied. IFF_UP is handled through dev_open and dev_close, so
	// asking for 0x1 on a down device opens it, while any other bit is ignored.
	dev->flags = (flags & changeable) | (old & ~changeable);
	if ((old ^ flags) & IFF_UP) {
		if (flags & IFF_UP)
			return dev_open(dev, extack);
		dev_close(dev);
	}
	return 0;
}

struct net_device *dev_get_by_index(int ifindex)
{
	auto &m = net_area().by_index;
	auto it = m.find(ifindex);
	if (it == m.end())
		return nullptr;
	// The device comes back held. The caller must dev_put it.
	dev_hold(it->second);
	return it->second;
}

struct net_device *dev_get_by_name(const char *name)
{
	for (auto &[idx, dev] : net_area().by_index)
		if (!strncmp(dev->name, name, IFNAMSIZ)) {
			dev_hold(dev);
			return dev;
		}
	return nullptr;
}

void dev_hold(struct net_device *dev)
{
	if (dev)
		dev->core->refs++;
}

void dev_put(struct net_device *dev)
{
	// Only counts references. Dropping the last one frees nothing here.
	if (dev)
		dev->core->refs--;
}
