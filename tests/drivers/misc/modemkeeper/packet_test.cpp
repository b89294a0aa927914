// modemkeeper's packet side and AT bridge: rmnet0 against the modem's packet
// rings, pktproc and zero-copy buffers, through packet sockets; and the WWAN
// AT port that "umts_atbridge" serves.
#include "case_name.h"
#include "modemkeeper_fixture.h"

#include "mm/failslab.h"

#include <linux/delay.h>
#include <linux/if.h>
#include <linux/if_packet.h>
#include <linux/netdevice.h>
#include <linux/poll.h>
#include <linux/skbuff.h>
#include <linux/sockios.h>

namespace {

using namespace modemtest;

// Base physical address behind spare(), spare32() and set_spare32(). The pktproc tests use offset
// 0x0c as the fore index, 0x10 as the rear index and 24-byte descriptors from offset 0x100 on.
constexpr uint64_t SPARE = 0xd0000000;
// Link numbers given to the index and slot helpers. PS_LINK is the packet ring whose log lines
// read "ring 8", and ZC_LINK is the zero-copy ring that logs as "ring 9".
constexpr unsigned PS_LINK = 8, ZC_LINK = 9;

// An IPv4 (first byte 0x45), IPv6 (0x60) or other packet of n bytes.
std::vector<uint8_t> packet(uint8_t first, size_t n, uint8_t seed = 0)
{
	std::vector<uint8_t> p(n);
	// Byte i is (i*7 + seed) truncated to 8 bits, so packets with different seeds differ. For n=4
	// and seed 0 this gives 0,7,14,21, and byte 0 then becomes the version byte, for example
	// 0x45,7,14,21. n must be at least 1 because byte 0 is always written.
	for (size_t i = 0; i < n; i++)
		p[i] = (uint8_t)(i * 7 + seed);
	p[0] = first;
	return p;
}

// Adds to the modem fixture one AF_PACKET socket on rmnet0, rmnet0's ifindex, and helpers that
// read its sysfs statistics or read and write the spare RAM and zero-copy words directly.
class ModemPackets : public Modemkeeper {
protected:
	// Stays -1 until rmnet_up() succeeds, so TearDown closes only a socket that was really opened.
	int sock = -1;
	int ifindex = 0;

	// Starts the modem and brings it online. Tests that need the offline state call start() alone.
	void online(const std::vector<vesk::handset::KnobSetting> &knobs = {}, const std::string &args = "")
	{
		start(knobs, args);
		to_online();
	}
	void TearDown() override
	{
		// Closed before the base teardown, which may unbind the device the socket is bound to.
		if (sock >= 0)
			user.close(sock);
		Modemkeeper::TearDown();
	}
	long ifreq_call(unsigned int cmd, struct ifreq *ifr, const char *name = "rmnet0")
	{
		// Copies at most IFNAMSIZ-1 characters and leaves the last byte as it was, so callers pass
		// a zeroed ifreq to keep the name terminated. The result is the ioctl's 0 or negative
		// errno, which the MTU table compares against -EINVAL.
		std::strncpy(ifr->ifr_name, name, IFNAMSIZ - 1);
		return user.ioctl(sock, cmd, ifr);
	}
	// rmnet0 up, and a datagram socket bound to it for every protocol.
	void rmnet_up()
	{
		// ETH_P_ALL delivers IPv4 and IPv6 alike. Non-blocking mode lets received() stop once the
		// queue is empty instead of hanging.
		sock = user.socket(AF_PACKET, SOCK_DGRAM | SOCK_NONBLOCK, cpu_to_be16(ETH_P_ALL));
		ASSERT_GE(sock, 0);
		struct ifreq ifr = {};
		ASSERT_EQ(ifreq_call(SIOCGIFINDEX, &ifr), 0);
		ifindex = ifr.ifr_ifindex;
		// Read-modify-write keeps whatever flags rmnet0 already has while adding IFF_UP.
		ASSERT_EQ(ifreq_call(SIOCGIFFLAGS, &ifr), 0);
		ifr.ifr_flags |= IFF_UP;
		ASSERT_EQ(ifreq_call(SIOCSIFFLAGS, &ifr), 0);
		struct sockaddr_ll sll = {};
		sll.sll_family = AF_PACKET;
		sll.sll_protocol = cpu_to_be16(ETH_P_ALL);
		sll.sll_ifindex = ifindex;
		// Binding to the ifindex limits both receiving and sending to rmnet0.
		ASSERT_EQ(user.bind(sock, &sll, sizeof(sll)), 0);
	}
	long send_ip(const std::vector<uint8_t> &p)
	{
		struct sockaddr_ll to = {};
		to.sll_family = AF_PACKET;
		// The protocol comes from the high nibble of byte 0. For 0x60 the nibble is 6, giving
		// ETH_P_IPV6. For 0x45 it is 4, giving ETH_P_IP, and every other nibble also gets
		// ETH_P_IP.
		to.sll_protocol = cpu_to_be16((p[0] >> 4) == 6 ? ETH_P_IPV6 : ETH_P_IP);
		to.sll_ifindex = ifindex;
		return user.sendto(sock, p.data(), p.size(), 0, &to, sizeof(to));
	}
	// Packets waiting on the socket, in order.
	std::vector<std::vector<uint8_t>> received()
	{
		std::vector<std::vector<uint8_t>> out;
		std::vector<uint8_t> b(4096);
		long n;
		// Stops at the first negative return, which on this non-blocking socket means the queue is
		// empty. Any packet longer than 4096 bytes comes back truncated to the buffer.
		while ((n = user.recv(sock, b.data(), b.size())) >= 0)
			out.emplace_back(b.begin(), b.begin() + n);
		return out;
	}
	unsigned long stat(const std::string &name)
	{
		// std::stoul stops at the trailing newline of the sysfs text.
		return std::stoul(user.read_file("/sys/class/net/rmnet0/statistics/" + name));
	}
	uint8_t *spare(uint64_t off) { return (uint8_t *)vesk::phys().ram_ptr(SPARE + off, 1); }
	uint32_t spare32(uint64_t off)
	{
		uint32_t v;
		std::memcpy(&v, spare(off), 4);
		return v;
	}
	void set_spare32(uint64_t off, uint32_t v) { std::memcpy(spare(off), &v, 4); }
	// Each zero-copy slot has one 8-byte word starting at MEM+SBD+0x428000. For example, slot 1023
	// sits 8*1023 = 0x1ff8 bytes further on.
	uint64_t zc_word(unsigned slot)
	{
		uint64_t v;
		std::memcpy(&v, vesk::phys().ram_ptr(MEM + SBD + 0x428000 + 8 * slot, 8), 8);
		return v;
	}
	// A pktproc descriptor as the modem writes it, published at once.
	void pktproc_desc(uint32_t addr, uint16_t len, uint8_t ch)
	{
		// Fills the 24-byte descriptor at index fore first and advances fore only afterwards, so
		// the reader never sees a half-written entry. Fields go in native byte order: address at
		// bytes 0-3, length at 16-17, channel at 18.
		uint32_t fore = spare32(0x0c);
		uint8_t *d = spare(0x100 + fore * 24);
		std::memset(d, 0, 24);
		std::memcpy(d, &addr, 4);
		std::memcpy(d + 16, &len, 2);
		d[18] = ch;
		// The index wraps modulo 8192, so fore 8191 becomes 0.
		set_spare32(0x0c, (fore + 1) % 8192);
	}
	struct net_device *rmnet()
	{
		// The reference taken by lookup is dropped at once. The pointer is therefore only good
		// while rmnet0 stays registered, and it is null once the device is gone.
		struct net_device *dev = dev_get_by_name("rmnet0");
		if (dev)
			dev_put(dev);
		return dev;
	}
};

TEST_F(ModemPackets, Rmnet0IsARawIpDeviceOfTheModem)
{
	start();
	EXPECT_EQ(user.read_file("/sys/class/net/rmnet0/type"), "519\n");
	EXPECT_EQ(user.read_file("/sys/class/net/rmnet0/flags"), "0x90\n");
	EXPECT_EQ(user.read_file("/sys/class/net/rmnet0/mtu"), "1500\n");
	EXPECT_EQ(user.read_file("/sys/class/net/rmnet0/tx_queue_len"), "1000\n");
	EXPECT_EQ(user.read_file("/sys/class/net/rmnet0/operstate"), "down\n");
	std::string target;
	ASSERT_EQ(user.readlink("/sys/class/net/rmnet0", &target), 0);
	EXPECT_NE(target.find("17b00000.modem"), std::string::npos) << target;

	rmnet_up();
	// 0x91 is 0x90 with IFF_UP (0x1) added by rmnet_up().
	EXPECT_EQ(user.read_file("/sys/class/net/rmnet0/flags"), "0x91\n");
	struct ifreq ifr = {};
	const struct {
		int mtu;
		long ret;
	} mtus[] = {{68, 0}, {67, -EINVAL}, {2048, 0}, {2049, -EINVAL}};
	for (auto &m : mtus) {
		ifr.ifr_mtu = m.mtu;
		EXPECT_EQ(ifreq_call(SIOCSIFMTU, &ifr), m.ret) << m.mtu;
	}
	// The rejected 2049 leaves the MTU at the last accepted value.
	EXPECT_EQ(user.read_file("/sys/class/net/rmnet0/mtu"), "2048\n");
}

TEST_F(ModemPackets, WithoutItsNetworkDeviceTheModemStillProbes)
{
	power_up();
	// The failslab hook fails only allocations of exactly this size: the struct size rounded up to
	// NETDEV_ALIGN plus one pointer. With a 2000-byte struct, 32-byte alignment and 8-byte
	// pointers that would be 2016 + 8 = 2024.
	const size_t ndev_size =
		((sizeof(struct net_device) + NETDEV_ALIGN - 1) & ~(size_t)(NETDEV_ALIGN - 1)) + sizeof(void *);
	vesk::mm::set_failslab([&](size_t size) { return size == ndev_size; });
	int ret = vesk::modprobe("modemkeeper");
	// Cleared right after modprobe so that later allocations of the same size succeed again.
	vesk::mm::set_failslab(nullptr);
	ASSERT_EQ(ret, 0);
	EXPECT_TRUE(log_has("modemkeeper 17b00000.modem: no PS netdev")) << dmesg();
	EXPECT_FALSE(user.exists("/sys/class/net/rmnet0"));
	fd = user.open("/dev/umts_boot0", O_RDWR);
	to_online();
	// With no network device, a downlink packet can only be counted in the status "dropped" field.
	ASSERT_EQ(cp->dl_packets({packet(0x45, 60)}, 10, "ring"), 1u);
	run_ms(1);
	EXPECT_EQ(status_field("dropped"), 1);
}

TEST_F(ModemPackets, AReceiveBufferThatCannotBeHadIsCounted)
{
	online();
	rmnet_up();
	// Only the allocation sized for the 77-byte packet fails. The 78-byte one still gets its
	// buffer, which gives one rx_dropped and one rx_packets.
	vesk::mm::set_failslab([](size_t size) { return size == 77 + NET_SKB_PAD; });
	ASSERT_EQ(cp->dl_packets({packet(0x45, 77), packet(0x45, 78)}, 10, "ring"), 2u);
	run_ms(1);
	vesk::mm::set_failslab(nullptr);
	EXPECT_EQ(stat("rx_dropped"), 1u);
	EXPECT_EQ(stat("rx_packets"), 1u);
	EXPECT_EQ(received().size(), 1u);
}

// The text written to ps_ul_ch, paired with the channel expected in the uplink slot.
struct UlChCase {
	const char *value;
	unsigned ch;
};

class UplinkChannel : public ModemPackets, public ::testing::WithParamInterface<UlChCase> {};

TEST_P(UplinkChannel, TheSizeWordCarriesTheLowByte)
{
	online();
	rmnet_up();
	// "0x10a" is parsed as 0x10a, but only its low byte 0x0a reaches the slot. "10" and "17" pass
	// through unchanged.
	ASSERT_EQ(user.write_file("/sys/module/modemkeeper/parameters/ps_ul_ch", GetParam().value), 0);
	auto p = packet(0x45, 300);
	ASSERT_EQ(send_ip(p), 300);
	ASSERT_EQ(cp->ul_packets().size(), 1u);
	EXPECT_EQ(cp->ul_packets()[0].ch, GetParam().ch);
	EXPECT_EQ(cp->ul_packets()[0].bytes, p);
	EXPECT_EQ(stat("tx_packets"), 1u);
	EXPECT_EQ(stat("tx_bytes"), 300u);
	// A single uplink packet moves the ZC_LINK uplink read index from 0 to 1.
	EXPECT_EQ(cp->ul_rp(ZC_LINK), 1u);
}

INSTANTIATE_TEST_SUITE_P(Channels, UplinkChannel,
			 ::testing::Values(UlChCase{"10", 10}, UlChCase{"0x10a", 0x0a}, UlChCase{"17", 17}),
	[](const auto &i) { return "ch_" + vesk::test::case_name(i.param.value); });

TEST_F(ModemPackets, PacketsAreDroppedWhileTheIpcIsDownOrTooLong)
{
	start();
	rmnet_up();
	// start() alone leaves the IPC offline. The send still returns its full length while the
	// driver counts a drop.
	EXPECT_EQ(send_ip(packet(0x45, 100)), 100) << "the stack never sees an error";
	EXPECT_EQ(stat("tx_dropped"), 1u);
	to_online();
	// Longer than a slot: only the kernel can hand such a packet down.
	struct sk_buff *skb = alloc_skb(2049, GFP_KERNEL);
	((uint8_t *)skb_put_zero(skb, 2049))[0] = 0x45;
	// The device accepts no MTU above 2048, so this 2049-byte packet is built by hand and queued
	// straight to rmnet0, bypassing the socket's MTU check.
	skb->dev = rmnet();
	// The queue reports success even though the driver drops the packet.
	EXPECT_EQ(dev_queue_xmit(skb), NET_XMIT_SUCCESS);
	EXPECT_EQ(stat("tx_dropped"), 2u);
	// The socket layer refuses the packet before the driver sees it, so tx_dropped stays at 2.
	EXPECT_EQ(send_ip(packet(0x45, 2048)), -EMSGSIZE) << "over the MTU of 1500";
	struct ifreq ifr = {};
	ifr.ifr_mtu = 2048;
	ASSERT_EQ(ifreq_call(SIOCSIFMTU, &ifr), 0);
	EXPECT_EQ(send_ip(packet(0x45, 2048)), 2048);
	EXPECT_EQ(stat("tx_packets"), 1u);
	EXPECT_TRUE(cp->ul_packets().size() == 1u && cp->ul_packets()[0].bytes.size() == 2048u);
}

TEST_F(ModemPackets, AFullRingStopsTheQueueAndADoorbellRestartsItWithoutLoss)
{
	online({{"modem@17b00000", "ul_stall_ms", "1000"}});
	rmnet_up();
	std::vector<std::vector<uint8_t>> sent;
	for (int i = 0; i < 600; i++) {
		auto p = packet(0x45, 64, (uint8_t)i);
		// Bytes 1-2 hold i as a big-endian 16-bit number, so every one of the 600 packets differs
		// and their order can be checked. For example, i=300 gives p[1]=1 and p[2]=44.
		p[1] = (uint8_t)(i >> 8);
		p[2] = (uint8_t)i;
		ASSERT_EQ(send_ip(p), 64) << i;
		sent.push_back(p);
	}
	EXPECT_TRUE(netif_queue_stopped(rmnet()));
	EXPECT_EQ(stat("tx_packets"), 511u) << "one slot stays empty";
	run_ms(1001);
	// After the stall, the modem has taken exactly the 511 slots published so far.
	EXPECT_EQ(cp->ul_packets().size(), 511u);
	EXPECT_TRUE(netif_queue_stopped(rmnet())) << "nothing told the AP yet";
	doorbell();
	run_ms(1001);
	EXPECT_FALSE(netif_queue_stopped(rmnet()));
	// All 600 arrive in sending order, so the 89 packets held back while the queue was stopped
	// were kept rather than dropped.
	ASSERT_EQ(cp->ul_packets().size(), 600u);
	for (size_t i = 0; i < 600; i++)
		EXPECT_EQ(cp->ul_packets()[i].bytes, sent[i]) << i;
	EXPECT_EQ(stat("tx_packets"), 600u);
	EXPECT_EQ(stat("tx_dropped"), 0u);
}

TEST_F(ModemPackets, ACorruptUplinkAddressIsATransmitError)
{
	online();
	rmnet_up();
	// Setting a knob returns an empty string on success.
	ASSERT_EQ(cp->knobs().set("ul_addr_corrupt", "1"), "");
	EXPECT_EQ(send_ip(packet(0x45, 100)), 100);
	EXPECT_EQ(stat("tx_errors"), 1u);
	EXPECT_EQ(stat("tx_packets"), 0u);
	// With a corrupt address nothing is published, so the write index stays at 0.
	EXPECT_EQ(cp->ul_wp(ZC_LINK), 0u) << "nothing was published";
	EXPECT_TRUE(cp->ul_packets().empty());
}

struct PathCase {
	const char *path;
};

class DownlinkPaths : public ModemPackets, public ::testing::WithParamInterface<PathCase> {};

TEST_P(DownlinkPaths, PacketsReachTheSocketByTheirVersion)
{
	online();
	rmnet_up();
	std::string path = GetParam().path;
	// The 0x50 packet has version 5, which is neither IPv4 nor IPv6, and ends up counted in
	// rx_errors.
	auto v4 = packet(0x45, 84), v6 = packet(0x60, 104), bad = packet(0x50, 40);
	ASSERT_EQ(cp->dl_packets({v4, v6, bad}, 10, path), 3u);
	// Channel 18 is refused and only logged. Channel 11 is accepted and delivered.
	ASSERT_EQ(cp->dl_packets({packet(0x45, 20)}, 18, path), 1u);
	ASSERT_EQ(cp->dl_packets({packet(0x45, 30)}, 11, path), 1u);
	run_ms(1);
	// The first two packets are read with recvfrom so their protocol field can be checked as well.
	// They come in the order they were sent.
	for (const auto &[want, proto] : {std::pair{v4, ETH_P_IP}, std::pair{v6, ETH_P_IPV6}}) {
		std::vector<uint8_t> b(4096);
		struct sockaddr_ll from = {};
		unsigned int len = sizeof(from);
		long n = user.recvfrom(sock, b.data(), b.size(), 0, &from, &len);
		ASSERT_GT(n, 0);
		b.resize((size_t)n);
		EXPECT_EQ(b, want);
		EXPECT_EQ(from.sll_protocol, cpu_to_be16(proto));
	}
	EXPECT_EQ(received().size(), 1u) << "the packet on channel 11";
	EXPECT_EQ(stat("rx_packets"), 3u);
	// 84+104+30 = 218. Only delivered packets count, so the 40-byte bad-version packet and the
	// 20-byte channel-18 packet add nothing.
	EXPECT_EQ(stat("rx_bytes"), 84u + 104u + 30u);
	EXPECT_EQ(stat("rx_errors"), 1u);
	EXPECT_EQ(status_field("dropped"), 0);
	EXPECT_TRUE(log_has("modemkeeper 17b00000.modem: PS DL ch 18 len 20 dropped")) << dmesg();
	EXPECT_EQ(log_matching("PS DL on ch 10").size(), 1u);
	EXPECT_EQ(log_matching("PS DL on ch 11").size(), 1u);
	ASSERT_EQ(cp->dl_packets({v4}, 10, path), 1u);
	run_ms(1);
	EXPECT_EQ(log_matching("PS DL on ch 10").size(), 1u) << "logged once per channel";
	// A 2049-byte downlink is only tried on the zero-copy and pktproc paths.
	if (path != "ring") {
		ASSERT_EQ(cp->dl_packets({packet(0x45, 2049)}, 10, path), 1u);
		run_ms(1);
		EXPECT_TRUE(log_has("modemkeeper 17b00000.modem: PS DL ch 10 len 2049 dropped")) << dmesg();
	}
	// The three earlier deliveries plus the repeated v4 packet. The oversized packet is not
	// counted.
	EXPECT_EQ(stat("rx_packets"), 4u);
}

TEST_P(DownlinkPaths, WhileRmnetIsDownPacketsCountAsDropped)
{
	online();
	// Without rmnet_up() the interface stays down, so both packets land in the status "dropped"
	// field and not in rmnet0's statistics.
	ASSERT_EQ(cp->dl_packets({packet(0x45, 84), packet(0x60, 84)}, 10, GetParam().path), 2u);
	run_ms(1);
	EXPECT_EQ(status_field("dropped"), 2);
	EXPECT_EQ(stat("rx_packets"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Paths, DownlinkPaths,
			 ::testing::Values(PathCase{"ring"}, PathCase{"zerocopy"}, PathCase{"pktproc"}),
			 [](const auto &info) { return std::string(info.param.path); });

struct PktprocCase {
	const char *name;
	uint32_t addr;
	uint16_t len;
	uint8_t ch;
	bool taken;
	const char *log;
};

class PktprocBounds : public ModemPackets, public ::testing::WithParamInterface<PktprocCase> {};

TEST_P(PktprocBounds, OnlyPacketsInsideTheDataAreaAreTaken)
{
	const PktprocCase &c = GetParam();
	online();
	rmnet_up();
	// Writes an IPv4 version byte at the descriptor's address when that address lies in the spare
	// window mapped from 0x50000000, so any packet taken parses as IPv4.
	if (c.addr >= 0x50000000 && c.addr - 0x50000000 < 0x1600000 - 1)
		*spare(c.addr - 0x50000000) = 0x45;
	pktproc_desc(c.addr, c.len, c.ch);
	doorbell();
	EXPECT_EQ(stat("rx_packets"), c.taken ? 1u : 0u);
	// Rear reaches 1 whether the descriptor was taken or refused.
	EXPECT_EQ(spare32(0x10), 1u) << "rear moves past every descriptor";
	// An empty log entry means no pktproc line may appear at all.
	if (*c.log)
		EXPECT_TRUE(log_has(std::string("modemkeeper 17b00000.modem: ") + c.log)) << dmesg();
	else
		EXPECT_TRUE(log_matching("pktproc").empty()) << dmesg();
}

// The cases bracket the data area. 0x510ff800+0x800 ends exactly at 0x51100000 and is taken, while
// a start one byte later ends at 0x51100001 and is refused. A start at 0x500fffff is refused, and
// channel 0xff is passed over without a log line.
INSTANTIATE_TEST_SUITE_P(
	Descriptors, PktprocBounds,
	::testing::Values(PktprocCase{"ends_at_the_end", 0x510ff800, 0x800, 10, true, ""},
			  PktprocCase{"one_past_the_end", 0x510ff801, 0x800, 10, false, "pktproc 0 bad addr 0x510ff801 len 2048"},
			  PktprocCase{"below_the_data_area", 0x500fffff, 1, 10, false, "pktproc 0 bad addr 0x500fffff len 1"},
			  PktprocCase{"skipped", 0x50100000, 64, 0xff, false, ""}),
	[](const auto &info) { return std::string(info.param.name); });

TEST_F(ModemPackets, ForeIsReadAgainWithinItsThirteenBits)
{
	online();
	rmnet_up();
	auto packet = [this](unsigned k) {
		// Each packet k is 40 bytes on channel 10 at 0x50100000 + 64k, inside the area that was
		// taken above.
		uint32_t addr = 0x50100000 + 64 * k;
		*spare(addr - 0x50000000) = 0x45;
		pktproc_desc(addr, 40, 10);
	};
	packet(0);
	packet(1);
	// While the AP takes those two the modem adds two more, its fore word carrying bits above the index.
	auto added = std::make_shared<bool>(false);
	// Fires once, when the driver writes rear 2 after taking the first two packets. It adds
	// descriptors 2 and 3, then sets bits 13-15 of fore. Fore becomes 0xE004, whose low 13 bits
	// still read 4.
	vesk::phys().watch_ram_writes(SPARE + 0x10, 4, [this, added, packet](uint64_t, uint64_t v, unsigned) {
		if (*added || v != 2)
			return;
		*added = true;
		packet(2);
		packet(3);
		set_spare32(0x0c, spare32(0x0c) | 0xE000);
	});
	doorbell();
	EXPECT_TRUE(*added);
	EXPECT_EQ(stat("rx_packets"), 4u);
	EXPECT_EQ(spare32(0x10), 4u);
	EXPECT_TRUE(log_matching("pktproc").empty()) << dmesg();
}

TEST_F(ModemPackets, ADirtyPktprocRingIsNotTouched)
{
	online();
	rmnet_up();
	// 8192 lies outside the 0..8191 range that pktproc_desc keeps fore in. The check that rear
	// stays at 5 shows that nothing was consumed.
	set_spare32(0x0c, 8192);
	set_spare32(0x10, 5);
	doorbell();
	EXPECT_TRUE(log_has("modemkeeper 17b00000.modem: pktproc dirty fore 8192 rear 5")) << dmesg();
	EXPECT_EQ(spare32(0x10), 5u);
}

TEST_F(ModemPackets, ZeroCopySlotsAreReArmedBehindTheReader)
{
	online();
	rmnet_up();
	EXPECT_EQ(zc_word(1023), 0x0617f682u);
	EXPECT_EQ(zc_word(1), 0x05f00a82u);
	// The modem fills slot 0 with a 2430-byte packet on channel 10.
	ASSERT_TRUE(cp->dl_zc_slot(packet(0x45, 2430), 10));
	EXPECT_EQ(zc_word(0), 0u) << "the modem took slot 0";
	doorbell();
	EXPECT_EQ(cp->dl_rp(ZC_LINK), 0u) << "slot 1023 re-armed, read moved on to 0";
	EXPECT_EQ(zc_word(1023), 0x0617f682u);
	EXPECT_EQ(zc_word(0), 0u) << "slot 0 waits for the next take";
	EXPECT_TRUE(log_has("modemkeeper 17b00000.modem: PS DL ch 10 len 2430 dropped"))
		<< "the zero-copy ring passes 2430 bytes on; the network side takes at most 2048";
	ASSERT_EQ(cp->knobs().set("zc_oversize", "1"), "");
	// With zc_oversize set, the next slot is handed over with a size word that the driver refuses.
	ASSERT_TRUE(cp->dl_zc_slot(packet(0x45, 2500), 10));
	doorbell();
	EXPECT_TRUE(log_has("modemkeeper 17b00000.modem: ring 9 zc slot 1 bad 0xa097f")) << dmesg();
	EXPECT_EQ(zc_word(0), 0x05f00082u) << "a bad slot is re-armed behind as well";
	EXPECT_EQ(cp->dl_rp(ZC_LINK), 1u);
	EXPECT_EQ(stat("rx_packets"), 0u);

	// 1024 more through the ring: every slot comes round re-armed.
	ASSERT_EQ(cp->knobs().set("zc_oversize", "0"), "");
	// 22 batches of 50 make 1100 packets, more than the 1024 slots, so every slot is reused at
	// least once. Each batch is drained before the next is sent.
	for (int i = 0; i < 1100; i += 50) {
		std::vector<std::vector<uint8_t>> batch(50, packet(0x60, 100));
		ASSERT_EQ(cp->dl_packets(batch, 12, "zerocopy"), 50u) << i;
		run_ms(1);
		EXPECT_EQ(received().size(), 50u);
	}
	EXPECT_EQ(stat("rx_packets"), 1100u);
}

TEST_F(ModemPackets, ADirtyZeroCopyRingIsSkippedSilently)
{
	online();
	rmnet_up();
	// 1024 is one past the last slot index. The read index stays at 1023 and no "ring 9" line is
	// logged.
	cp->set_dl_index(ZC_LINK, true, 1024);
	doorbell();
	EXPECT_EQ(cp->dl_rp(ZC_LINK), 1023u);
	EXPECT_TRUE(log_matching("ring 9").empty()) << dmesg();
}

TEST_F(ModemPackets, ADirtyPacketRingIsNotTouched)
{
	online();
	rmnet_up();
	ASSERT_TRUE(cp->dl_ps_slot(packet(0x45, 40), 10));
	// A write index of 256 marks the ring dirty, so even the valid packet already in slot 0 is not
	// delivered.
	cp->set_dl_index(PS_LINK, true, 256);
	doorbell();
	EXPECT_TRUE(log_has("modemkeeper 17b00000.modem: ring 8 DL dirty rp 0 wp 256")) << dmesg();
	EXPECT_EQ(cp->dl_rp(PS_LINK), 0u);
	EXPECT_EQ(stat("rx_packets"), 0u);
}

TEST_F(ModemPackets, ABadPacketSlotIsSkipped)
{
	online();
	rmnet_up();
	// The size word is 40 | 10<<16 = 0xa0028. It appears unchanged in the log together with the
	// slot address 0x4fffe0. The good slot after it is still delivered, leaving the read index at
	// 2.
	ASSERT_TRUE(cp->dl_slot(PS_LINK, packet(0x45, 40), 40 | 10 << 16, 0x4fffe0));
	ASSERT_TRUE(cp->dl_ps_slot(packet(0x45, 50), 10));
	doorbell();
	EXPECT_TRUE(log_has("modemkeeper 17b00000.modem: ring 8 slot 0 bad 0xa0028 @0x4fffe0")) << dmesg();
	EXPECT_EQ(stat("rx_packets"), 1u);
	EXPECT_EQ(cp->dl_rp(PS_LINK), 2u);
}

// The knob that injects the fault, the downlink path it affects, and a substring of the single log
// line expected.
struct FaultCase {
	const char *knob;
	const char *path;
	const char *log;
};

class ModemFaults : public ModemPackets, public ::testing::WithParamInterface<FaultCase> {};

// Each fault of the modem's downlink is logged, skipped, and counted nowhere.
TEST_P(ModemFaults, ABadDownlinkIsSkippedAndLogged)
{
	const FaultCase &c = GetParam();
	online();
	rmnet_up();
	ASSERT_EQ(cp->knobs().set(c.knob, "1"), "");
	ASSERT_EQ(cp->dl_packets({packet(0x45, 40)}, 10, c.path), 1u);
	run_ms(1);
	// Exactly one log line, and the packet shows up in neither rmnet0's statistics nor the status
	// "dropped" field.
	EXPECT_EQ(log_matching(c.log).size(), 1u) << dmesg();
	EXPECT_EQ(stat("rx_packets"), 0u);
	EXPECT_EQ(status_field("dropped"), 0);
	EXPECT_TRUE(received().empty());
}

INSTANTIATE_TEST_SUITE_P(Knobs, ModemFaults,
			 ::testing::Values(FaultCase{"dl_ring_dirty", "ring", "ring 8 DL dirty rp 0 wp 256"},
					   FaultCase{"dl_bad_slot", "ring", "ring 8 slot 0 bad 0xa0801 @0x"},
					   FaultCase{"pktproc_bad_addr", "pktproc", "pktproc 0 bad addr 0x500fffff len 40"},
					   FaultCase{"zc_oversize", "zerocopy", "ring 9 zc slot 0 bad 0xa097f"}),
			 [](const auto &info) { return std::string(info.param.knob); });

TEST_F(ModemPackets, PingsComeBackOverBothVersions)
{
	online();
	rmnet_up();
	// ICMP echo request 10.0.0.2 -> 10.0.0.1 and ICMPv6 echo request fd00::2 -> fd00::1.
	std::vector<uint8_t> v4 = {0x45, 0, 0, 28, 0, 1, 0, 0, 64, 1, 0, 0, 10, 0, 0, 2, 10, 0, 0, 1,
				   8,    0, 0, 0, 0x12, 0x34, 0, 1};
	std::vector<uint8_t> v6(48, 0);
	v6[0] = 0x60;
	// IPv6 fields: payload length 8 in byte 5, next header 58, hop limit 64, source fd00::2 (bytes
	// 8 and 23), destination fd00::1 (bytes 24 and 39), and ICMPv6 type 128 at byte 40.
	v6[5] = 8;
	v6[6] = 58;
	v6[7] = 64;
	v6[8] = v6[24] = 0xfd;
	v6[23] = 2;
	v6[39] = 1;
	v6[40] = 128;
	ASSERT_EQ(send_ip(v4), 28);
	ASSERT_EQ(send_ip(v6), 48);
	run_ms(1);
	auto got = received();
	ASSERT_EQ(got.size(), 2u);
	// Byte 20 is the ICMP type right after the 20-byte IPv4 header. Bytes 12-15 are the reply's
	// source address.
	EXPECT_EQ(got[0][20], 0) << "echo reply";
	EXPECT_EQ(std::vector<uint8_t>(got[0].begin() + 12, got[0].begin() + 16), (std::vector<uint8_t>{10, 0, 0, 1}));
	// 129 is the ICMPv6 echo reply type.
	EXPECT_EQ(got[1][40], 129);
	EXPECT_EQ(got[1][39], 2) << "to fd00::2";
}

TEST_F(ModemPackets, AFloodIsCountedAndNothingBreaks)
{
	// At 1,500,000 packets per second for 20 ms, the flood can reach 30,000 packets. The check
	// below asks for more than 20,000.
	online({{"modem@17b00000", "dl_path", "pktproc"}, {"modem@17b00000", "dl_flood_pps", "1500000"}});
	rmnet_up();
	run_ms(20);
	ASSERT_EQ(cp->knobs().set("dl_flood_pps", "0"), "");
	run_ms(5);
	EXPECT_GT(cp->flooded(), 20000u);
	// Every flooded packet must be accounted for in exactly one of the two counters.
	EXPECT_EQ(stat("rx_packets") + (unsigned long)status_field("dropped"), cp->flooded())
		<< "every packet reached the network stack, or was counted while rmnet0 was down";
	EXPECT_GT(stat("rx_dropped"), 0u) << "the backlog overflowed";
	auto got = received();
	EXPECT_GT(got.size(), 0u);
	// At 1400 bytes per packet, the 212992-byte bound allows at most 152 packets held on the
	// socket.
	EXPECT_LE(got.size() * 1400, 212992u) << "the socket keeps what its buffer holds";
	// Rear catching up with fore shows that every descriptor was consumed.
	EXPECT_EQ(spare32(0x10), spare32(0x0c)) << "pktproc drained";
}

TEST_F(ModemPackets, UnbindTakesRmnet0AndItsQueuedPackets)
{
	// The long stall keeps all 520 packets queued in the driver when unbind happens.
	online({{"modem@17b00000", "ul_stall_ms", "100000"}});
	rmnet_up();
	for (int i = 0; i < 520; i++)
		ASSERT_EQ(send_ip(packet(0x45, 64)), 64);
	ASSERT_EQ(user.write_file("/sys/bus/platform/drivers/modemkeeper/unbind", "17b00000.modem"), 0);
	EXPECT_FALSE(user.exists("/sys/class/net/rmnet0"));
	char b[4];
	// The socket survives the unbind. Receiving fails with -ENETDOWN, and sending fails with
	// -ENXIO because its ifindex no longer exists.
	EXPECT_EQ(user.recv(sock, b, sizeof(b)), -ENETDOWN);
	EXPECT_EQ(send_ip(packet(0x45, 64)), -ENXIO);
}

/* The AT bridge and its WWAN port. */

class AtBridge : public ModemPackets {
protected:
	// Both stay -1 until opened, so TearDown closes only descriptors that were really opened.
	int atb = -1, port = -1;
	void SetUp() override
	{
		ModemPackets::SetUp();
		// Only start() is needed here. Both files are opened non-blocking so reads on empty
		// buffers return -EAGAIN instead of waiting.
		start();
		atb = user.open("/dev/umts_atbridge", O_RDWR | O_NONBLOCK);
		ASSERT_GE(atb, 0);
		port = user.open("/dev/wwan0at0", O_RDWR | O_NONBLOCK);
		ASSERT_GE(port, 0);
	}
	void TearDown() override
	{
		for (int f : {atb, port})
			if (f >= 0)
				user.close(f);
		ModemPackets::TearDown();
	}
	std::string read_some(int f, size_t n)
	{
		std::string b(n, '\0');
		long got = user.read(f, b.data(), n);
		// Returns either the bytes read or the error as "<-N>", so one comparison covers both
		// outcomes.
		return got < 0 ? "<" + std::to_string(got) + ">" : b.substr(0, (size_t)got);
	}
};

TEST_F(AtBridge, ThePortLivesWhileTheBridgeIsOpen)
{
	EXPECT_EQ(user.read_file("/sys/class/wwan/wwan0at0/type"), "AT\n");
	// A second opener of either end gets -EBUSY, and the wwan module cannot be removed while the
	// port exists.
	EXPECT_EQ(user.open("/dev/umts_atbridge", O_RDWR), -EBUSY);
	EXPECT_EQ(user.open("/dev/wwan0at0", O_RDWR), -EBUSY) << "one user of the port";
	EXPECT_EQ(vesk::rmmod("wwan"), -EBUSY);
	user.close(atb);
	atb = -1;
	// Closing the bridge removes the port node. The port descriptor that is still open then
	// returns -ENODEV and polls as hung up with an error.
	EXPECT_FALSE(user.exists("/dev/wwan0at0"));
	EXPECT_EQ(user.write(port, "AT\r", 3), -ENODEV);
	EXPECT_EQ(read_some(port, 4), "<" + std::to_string(-ENODEV) + ">");
	EXPECT_EQ(user.poll(port, EPOLLIN | EPOLLOUT, 0) & (EPOLLHUP | EPOLLERR), (long)(EPOLLHUP | EPOLLERR));
	// Reopened in blocking mode. TearDown still closes it.
	atb = user.open("/dev/umts_atbridge", O_RDWR);
	EXPECT_GE(atb, 0) << "free again";
	EXPECT_TRUE(user.exists("/dev/wwan0at0"));
}

TEST_F(AtBridge, BytesPassBothWaysAsAStream)
{
	// With nothing queued, the bridge is only writable.
	EXPECT_EQ(user.poll(atb, EPOLLIN | EPOLLOUT, 0), (long)EPOLLOUT);
	EXPECT_EQ(user.write(port, "0123456789", 10), 10);
	EXPECT_EQ(user.poll(atb, EPOLLIN, 0), (long)EPOLLIN);
	// Reads may take the data in any split: 3 bytes, then the remaining 7, then -EAGAIN once it is
	// empty.
	EXPECT_EQ(read_some(atb, 3), "012");
	EXPECT_EQ(read_some(atb, 100), "3456789");
	EXPECT_EQ(read_some(atb, 100), "<" + std::to_string(-EAGAIN) + ">");

	std::string big(6000, 'x');
	// Only 4096 of the 6000 bytes are accepted, and a zero-length write returns 0.
	EXPECT_EQ(user.write(atb, big.data(), big.size()), 4096);
	EXPECT_EQ(user.write(atb, "", 0), 0);
	EXPECT_EQ(read_some(port, 5000).size(), 4096u);
	EXPECT_EQ(user.write(atb, "OK\r\n", 4), 4);
	// The 4 bytes written arrive in two reads, 2 and then 2.
	EXPECT_EQ(read_some(port, 2), "OK");
	EXPECT_EQ(read_some(port, 10), "\r\n");
}

TEST_F(AtBridge, AReaderThatLagsLosesWhatComesAfter256)
{
	// 258 one-byte writes before any read. Draining the bridge yields only 257 bytes.
	for (int i = 0; i < 258; i++)
		ASSERT_EQ(user.write(port, "A", 1), 1);
	std::string all;
	long n;
	char b[512];
	while ((n = user.read(atb, b, sizeof(b))) > 0)
		all.append(b, (size_t)n);
	EXPECT_EQ(all.size(), 257u);
}

TEST_F(AtBridge, UnbindTakesThePortWithTheDevice)
{
	// Both ends are reopened without O_NONBLOCK, so the single-byte read below blocks until the
	// unbind wakes it.
	user.close(atb);
	atb = user.open("/dev/umts_atbridge", O_RDWR);
	user.close(port);
	port = user.open("/dev/wwan0at0", O_RDWR);
	ASSERT_GE(port, 0);
	// A kernel thread with its own vesk::User waits 10 ms and then unbinds the device while the
	// main thread sits blocked in read.
	kthread_run(
		[](void *) {
			msleep(10);
			vesk::User u;
			return u.write_file("/sys/bus/platform/drivers/modemkeeper/unbind", "17b00000.modem");
		},
		nullptr, "unbinder");
	char c;
	// The blocked reader is woken with -ENODEV. After that, the port node is gone and the open
	// port descriptor fails both ways.
	EXPECT_EQ(user.read(atb, &c, 1), -ENODEV) << "a blocked bridge reader";
	EXPECT_FALSE(user.exists("/dev/wwan0at0"));
	EXPECT_EQ(user.write(port, "AT", 2), -ENODEV);
	EXPECT_EQ(user.read(port, &c, 1), -ENODEV);
}

} // namespace
