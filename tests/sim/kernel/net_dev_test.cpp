// Network devices and packet sockets: a small driver registered by the test,
// driven through the socket calls, ioctls and files user space has.
#include "kernel_fixture.h"

#include "core/sched.h"
#include "fs/user.h"

#include <linux/if.h>
#include <linux/if_packet.h>
#include <linux/netdevice.h>
#include <linux/poll.h>
#include <linux/sched.h>
#include <linux/skbuff.h>
#include <linux/sockios.h>

#include <fcntl.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using vesk::User;
using vesk::test::KernelTest;

// The driver's side: what it was handed, and how it answers.
struct TestLink {
	// The payload of every packet the driver accepted, in order.
	std::vector<std::string> sent;
	bool busy = false; // answer BUSY (and stop the queue) while set
	// Starts true and is ANDed with in_atomic() on every transmit, so a single call outside atomic
	// context clears it for good.
	bool atomic_seen = true;
	// Counts of ndo_open and ndo_stop calls.
	int opens = 0, stops = 0;
};
// The driver callbacks get no context pointer, so they reach the current test's TestLink through
// this pointer, set in SetUp.
TestLink *g_link;

// On BUSY, the skb is neither consumed nor freed, so the caller keeps it; on OK, the payload is
// copied, the statistics are counted and the skb is released.
netdev_tx_t tl_xmit(struct sk_buff *skb, struct net_device *dev)
{
	g_link->atomic_seen &= in_atomic();
	if (g_link->busy) {
		netif_stop_queue(dev);
		return NETDEV_TX_BUSY;
	}
	g_link->sent.emplace_back((const char *)skb->data, skb->len);
	dev->stats.tx_packets++;
	dev->stats.tx_bytes += skb->len;
	consume_skb(skb);
	return NETDEV_TX_OK;
}

int tl_open(struct net_device *)
{
	g_link->opens++;
	return 0;
}

int tl_stop(struct net_device *)
{
	g_link->stops++;
	return 0;
}

const struct net_device_ops tl_ops = {
	.ndo_open = tl_open,
	.ndo_stop = tl_stop,
	.ndo_start_xmit = tl_xmit,
};

// The device is raw IP, point-to-point, without ARP: flags 0x10|0x80 = 0x90 and type 519 appear in
// sysfs, and the MTU may range from 68 to 2048. needs_free_netdev makes unregister free the
// device, so the tests never call free_netdev.
void tl_setup(struct net_device *dev)
{
	dev->netdev_ops = &tl_ops;
	dev->type = ARPHRD_RAWIP;
	dev->flags = IFF_POINTOPOINT | IFF_NOARP;
	dev->mtu = 1500;
	dev->min_mtu = 68;
	dev->max_mtu = 2048;
	dev->tx_queue_len = 1000;
	dev->needs_free_netdev = true;
}

class NetDevices : public KernelTest {
protected:
	TestLink link;
	User user;
	size_t skbs0 = 0;

	void SetUp() override
	{
		KernelTest::SetUp();
		g_link = &link;
		// The live socket-buffer count at the start; TearDown requires the same count at the end.
		skbs0 = vesk_skbs_alive();
	}
	void TearDown() override
	{
		if (kernel_) {
			EXPECT_EQ(vesk_skbs_alive(), skbs0) << "socket buffers left";
		}
		KernelTest::TearDown();
	}
	struct net_device *add(const char *name = "tst%d")
	{
		// "tst%d" takes the lowest free number.
		struct net_device *dev = alloc_netdev(0, name, NET_NAME_ENUM, tl_setup);
		EXPECT_NE(dev, nullptr);
		EXPECT_EQ(register_netdev(dev), 0);
		return dev;
	}
	// Zeroes the request and copies at most IFNAMSIZ-1 name bytes, so the name stays terminated.
	long ifreq_call(int fd, unsigned int cmd, const char *name, struct ifreq *ifr)
	{
		std::memset(ifr, 0, sizeof(*ifr));
		std::strncpy(ifr->ifr_name, name, IFNAMSIZ - 1);
		return user.ioctl(fd, cmd, ifr);
	}
	// Reads the flags back first, so that only IFF_UP changes.
	long set_up(int fd, const char *name, bool up)
	{
		struct ifreq ifr;
		long ret = ifreq_call(fd, SIOCGIFFLAGS, name, &ifr);
		if (ret)
			return ret;
		ifr.ifr_flags = (short)(up ? ifr.ifr_flags | IFF_UP : ifr.ifr_flags & ~IFF_UP);
		return user.ioctl(fd, SIOCSIFFLAGS, &ifr);
	}
	// ifindex 0 binds the socket to every device; proto is given in network byte order.
	int packet_socket(int ifindex, uint16_t proto, int type = SOCK_DGRAM)
	{
		int fd = user.socket(AF_PACKET, type, cpu_to_be16(proto));
		EXPECT_GE(fd, 0);
		struct sockaddr_ll sll = {};
		sll.sll_family = AF_PACKET;
		sll.sll_protocol = cpu_to_be16(proto);
		sll.sll_ifindex = ifindex;
		EXPECT_EQ(user.bind(fd, &sll, sizeof(sll)), 0);
		return fd;
	}
	// A packet as the driver's receive path hands it on.
	void receive(struct net_device *dev, const std::string &bytes, uint16_t proto)
	{
		struct sk_buff *skb = netdev_alloc_skb(dev, (unsigned int)bytes.size());
		skb_put_data(skb, bytes.data(), (unsigned int)bytes.size());
		skb->protocol = cpu_to_be16(proto);
		skb_reset_network_header(skb);
		netif_rx(skb);
	}
	std::string sys(const std::string &dev, const std::string &file)
	{
		return user.read_file("/sys/class/net/" + dev + "/" + file);
	}
};

TEST_F(NetDevices, NamesAreEnumeratedAndFilesFollowTheDevice)
{
	struct net_device *a = add(), *b = add();
	EXPECT_STREQ(a->name, "tst0");
	EXPECT_STREQ(b->name, "tst1");
	EXPECT_LT(a->ifindex, b->ifindex);
	// 519 is the ARPHRD_RAWIP type; flags 0x90 have no IFF_UP bit before the device is opened.
	EXPECT_EQ(sys("tst0", "type"), "519\n");
	EXPECT_EQ(sys("tst0", "flags"), "0x90\n");
	EXPECT_EQ(sys("tst0", "mtu"), "1500\n");
	EXPECT_EQ(sys("tst0", "tx_queue_len"), "1000\n");
	EXPECT_EQ(sys("tst0", "operstate"), "down\n");
	EXPECT_EQ(sys("tst1", "statistics/tx_packets"), "0\n");
	std::string dev = user.read_file("/proc/net/dev");
	EXPECT_NE(dev.find("Inter-|   Receive"), std::string::npos) << dev;
	// The row lists 16 zero counters, receive counters first and then transmit counters.
	EXPECT_NE(dev.find("  tst0:       0       0    0    0    0     0          0         0        0       0"
			   "    0    0    0     0       0          0\n"),
		  std::string::npos)
		<< dev;

	unregister_netdev(a);
	EXPECT_FALSE(user.exists("/sys/class/net/tst0"));
	EXPECT_EQ(user.read_file("/proc/net/dev").find("tst0:"), std::string::npos);
	struct net_device *c = add();
	EXPECT_STREQ(c->name, "tst0") << "the lowest free number comes back";
	EXPECT_GT(c->ifindex, b->ifindex) << "indices are never reused";
	unregister_netdev(b);
	unregister_netdev(c);
}

TEST_F(NetDevices, UpDownFlagsMtuAndCarrierThroughIoctlsAndSysfs)
{
	struct net_device *dev = add();
	int fd = user.socket(AF_PACKET, SOCK_DGRAM, 0);
	ASSERT_GE(fd, 0);
	struct ifreq ifr;
	ASSERT_EQ(ifreq_call(fd, SIOCGIFINDEX, "tst0", &ifr), 0);
	EXPECT_EQ(ifr.ifr_ifindex, dev->ifindex);
	// An unknown name gets -ENODEV.
	EXPECT_EQ(ifreq_call(fd, SIOCGIFINDEX, "nope0", &ifr), -ENODEV);

	ASSERT_EQ(set_up(fd, "tst0", true), 0);
	EXPECT_EQ(link.opens, 1);
	EXPECT_TRUE(netif_running(dev));
	// 0x91 is 0x90 with IFF_UP set; IFF_RUNNING shows in the ioctl flags below but not in this
	// file.
	EXPECT_EQ(sys("tst0", "flags"), "0x91\n");
	EXPECT_EQ(sys("tst0", "operstate"), "unknown\n");
	ASSERT_EQ(ifreq_call(fd, SIOCGIFFLAGS, "tst0", &ifr), 0);
	EXPECT_EQ((unsigned short)ifr.ifr_flags, IFF_UP | IFF_POINTOPOINT | IFF_NOARP | IFF_RUNNING);
	netif_carrier_off(dev);
	EXPECT_EQ(sys("tst0", "operstate"), "down\n");
	EXPECT_EQ(sys("tst0", "carrier"), "0\n");
	ASSERT_EQ(ifreq_call(fd, SIOCGIFFLAGS, "tst0", &ifr), 0);
	EXPECT_FALSE(ifr.ifr_flags & IFF_RUNNING);
	netif_carrier_on(dev);
	EXPECT_EQ(sys("tst0", "operstate"), "up\n");

	struct {
		int mtu;
		long ret;
		unsigned int after;
	} mtus[] = {{68, 0, 68}, {67, -EINVAL, 68}, {2048, 0, 2048}, {2049, -EINVAL, 2048}, {-1, -EINVAL, 2048}};
	for (auto &m : mtus) {
		// Refills the name for each round, since the previous ioctl may have changed ifr.
		ifreq_call(fd, SIOCGIFMTU, "tst0", &ifr);
		ifr.ifr_mtu = m.mtu;
		EXPECT_EQ(user.ioctl(fd, SIOCSIFMTU, &ifr), m.ret) << m.mtu;
		EXPECT_EQ(dev->mtu, m.after) << m.mtu;
	}
	EXPECT_EQ(user.write_file("/sys/class/net/tst0/mtu", "1400"), 0);
	EXPECT_EQ(dev->mtu, 1400u);
	// The sysfs write obeys the same bounds: 9000 is above 2048.
	EXPECT_EQ(user.write_file("/sys/class/net/tst0/mtu", "9000"), -EINVAL);

	ASSERT_EQ(set_up(fd, "tst0", false), 0);
	EXPECT_EQ(link.stops, 1);
	EXPECT_EQ(sys("tst0", "flags"), "0x90\n");
	EXPECT_EQ(sys("tst0", "operstate"), "down\n");
	user.close(fd);
	unregister_netdev(dev);
}

TEST_F(NetDevices, SendGoesThroughTheQdiscInSoftirqContext)
{
	struct net_device *dev = add();
	int fd = packet_socket(dev->ifindex, ETH_P_IP);
	// Sending before the device is up fails with -ENETDOWN.
	EXPECT_EQ(user.send(fd, "E123", 4), -ENETDOWN);
	ASSERT_EQ(set_up(fd, "tst0", true), 0);
	EXPECT_EQ(user.send(fd, "E123", 4), 4);
	// 1501 bytes is more than the 1500-byte MTU, so nothing reaches the driver.
	EXPECT_EQ(user.send(fd, std::string(1501, 'E').data(), 1501), -EMSGSIZE);
	ASSERT_EQ(link.sent.size(), 1u);
	EXPECT_EQ(link.sent[0], "E123");
	EXPECT_TRUE(link.atomic_seen) << "ndo_start_xmit ran outside atomic context";
	EXPECT_EQ(sys("tst0", "statistics/tx_packets"), "1\n");
	EXPECT_EQ(sys("tst0", "statistics/tx_bytes"), "4\n");

	// Unbound sockets name the interface per datagram.
	int any = user.socket(AF_PACKET, SOCK_DGRAM, 0);
	struct sockaddr_ll to = {};
	to.sll_family = AF_PACKET;
	to.sll_protocol = cpu_to_be16(ETH_P_IPV6);
	to.sll_ifindex = dev->ifindex;
	EXPECT_EQ(user.sendto(any, "`6", 2, 0, &to, sizeof(to)), 2);
	// With no address and no binding, send has no device to use and returns -ENXIO.
	EXPECT_EQ(user.send(any, "`6", 2), -ENXIO);
	EXPECT_EQ(link.sent.back(), "`6");
	user.close(any);
	user.close(fd);
	unregister_netdev(dev);
}

// A driver whose ring is full answers BUSY after stopping its queue: the
// packet stays at the head, later ones wait behind it, a wake sends them
// all in order, and a full qdisc refuses more.
TEST_F(NetDevices, BusyPacketStaysAtTheHeadUntilTheQueueIsWoken)
{
	struct net_device *dev = add();
	// The qdisc now holds 3 packets.
	ASSERT_EQ(user.write_file("/sys/class/net/tst0/tx_queue_len", "3"), 0);
	int fd = packet_socket(dev->ifindex, ETH_P_IP);
	ASSERT_EQ(set_up(fd, "tst0", true), 0);
	link.busy = true;
	const char *pkts[] = {"E-a", "E-b", "E-c", "E-d"};
	for (const char *p : pkts)
		EXPECT_EQ(user.send(fd, p, 3), 3) << p;
	EXPECT_TRUE(netif_queue_stopped(dev));
	// E-a is held at the head after BUSY, and E-b through E-d fill the 3 queue slots.
	EXPECT_EQ(user.send(fd, "E-e", 3), -ENOBUFS) << "three wait behind the head; the fourth is one too many";
	EXPECT_TRUE(link.sent.empty());

	link.busy = false;
	netif_wake_queue(dev);
	EXPECT_TRUE(link.sent.empty()) << "the qdisc runs in softirq context, not inside the wake";
	// Advancing virtual time by 1000 ns lets the softirq drain the queue.
	vesk::sched().run_until(vesk::sched().now() + 1000);
	EXPECT_EQ(link.sent, (std::vector<std::string>{"E-a", "E-b", "E-c", "E-d"}));

	// A packet still held when the device goes down is freed.
	link.busy = true;
	EXPECT_EQ(user.send(fd, "E-f", 3), 3);
	// Taking the device down frees the held E-f, so the live count returns to its baseline.
	ASSERT_EQ(set_up(fd, "tst0", false), 0);
	EXPECT_EQ(vesk_skbs_alive(), skbs0);
	user.close(fd);
	unregister_netdev(dev);
}

TEST_F(NetDevices, ReceivedPacketsReachTheSocketsThatWantThem)
{
	struct net_device *dev = add(), *other = add();
	// v4 takes IP packets from tst0, all takes every protocol from any device, and elsewhere takes
	// every protocol from tst1 only.
	int v4 = packet_socket(dev->ifindex, ETH_P_IP);
	int all = packet_socket(0, ETH_P_ALL);
	int elsewhere = packet_socket(other->ifindex, ETH_P_ALL);
	int fds[] = {v4, all, elsewhere};
	for (int fd : fds)
		ASSERT_EQ(user.poll(fd, EPOLLIN, 0), 0);
	// Only tst0 is brought up; the packets below arrive on it.
	ASSERT_EQ(set_up(v4, "tst0", true), 0);

	receive(dev, "E-four", ETH_P_IP);
	receive(dev, "`-six", ETH_P_IPV6);
	EXPECT_EQ(user.poll(v4, EPOLLIN, 0), 0) << "delivered in softirq context, later";
	vesk::sched().run_until(vesk::sched().now() + 1000);
	EXPECT_EQ(user.poll(v4, EPOLLIN, 0), (long)EPOLLIN);
	EXPECT_EQ(user.poll(elsewhere, EPOLLIN, 0), 0);

	char buf[16];
	struct sockaddr_ll from;
	unsigned int fromlen = sizeof(from);
	// With MSG_TRUNC, the call returns the real length, 6, while copying only 3 bytes.
	EXPECT_EQ(user.recvfrom(v4, buf, 3, MSG_TRUNC, &from, &fromlen), 6) << "truncated, with the real length";
	EXPECT_EQ(std::string(buf, 3), "E-f");
	EXPECT_EQ(from.sll_ifindex, dev->ifindex);
	EXPECT_EQ(from.sll_protocol, cpu_to_be16(ETH_P_IP));
	EXPECT_EQ(from.sll_hatype, ARPHRD_RAWIP);
	EXPECT_EQ(user.recv(v4, buf, sizeof(buf), MSG_DONTWAIT), -EAGAIN) << "the IPv6 packet is not for it";
	// all receives both packets, in arrival order: 6 bytes, then 5.
	EXPECT_EQ(user.recv(all, buf, sizeof(buf)), 6);
	EXPECT_EQ(user.recv(all, buf, sizeof(buf)), 5);
	EXPECT_EQ(std::string(buf, 5), "`-six");

	// A reader blocked when the device goes away learns it.
	long got = 1;
	// The reader task blocks in recv on tst1's socket, where nothing ever arrives.
	vesk::sched().wake(vesk::sched().create("reader", [&] {
		char b[4];
		got = user.recv(elsewhere, b, sizeof(b));
		return 0;
	}));
	vesk::sched().run_until(vesk::sched().now() + 1000000);
	EXPECT_EQ(got, 1) << "still waiting";
	unregister_netdev(other);
	vesk::sched().run_until(vesk::sched().now() + 1000000);
	// Unregistering the bound device wakes the blocked reader with -ENETDOWN.
	EXPECT_EQ(got, -ENETDOWN);
	// With the bound device gone, send has no target and returns -ENXIO.
	EXPECT_EQ(user.send(elsewhere, "E", 1), -ENXIO);
	unregister_netdev(dev);
	for (int fd : fds)
		user.close(fd);
}

TEST_F(NetDevices, ABacklogOverflowDropsAndCounts)
{
	struct net_device *dev = add();
	int fd = packet_socket(dev->ifindex, ETH_P_ALL);
	ASSERT_EQ(set_up(fd, "tst0", true), 0);
	// All 1001 packets are queued before any softirq runs; rx_dropped of 1 shows the backlog
	// accepted 1000 and dropped the last.
	for (int i = 0; i < 1001; i++)
		receive(dev, "E", ETH_P_IP);
	EXPECT_EQ(sys("tst0", "statistics/rx_dropped"), "1\n");
	// Drains the backlog before the device is unregistered.
	vesk::sched().run_until(vesk::sched().now() + 1000);
	user.close(fd);
	unregister_netdev(dev);
}

} // namespace
