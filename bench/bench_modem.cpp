// rmnet0 throughput: real time to move 100 MB each way between a packet
// socket and the modem at an MTU of 2048, downlink by each of the three
// paths, beside a host memcpy of the same bytes in the same packet sizes.
#include "boot.h"
#include "machine.h"

#include "fs/user.h"
#include "modem/modem.h"
#include "module/loader.h"

#include <linux/if.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <linux/sockios.h>

#include "handset_bench.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace vesk;
using namespace vesk::handset;
using namespace vesk::bench;

// TOTAL is 100 MiB = 104,857,600 bytes, so PACKETS = 104,857,600 / 2048 = 51,200 and the downlink
// runs 51,200 / 64 = 800 batches.
constexpr size_t MTU = 2048, TOTAL = 100u << 20, PACKETS = TOTAL / MTU, BATCH = 64;
// Request codes for /dev/umts_boot0's ioctls; start sends them in the order on, security, boot on,
// download start.
constexpr unsigned CP_ON = 0x6f19, CP_BOOT_ON = 0x6f22, CP_DL_START = 0x6f28, CP_SECURITY = 0x6f53;

// Each benchmark iteration builds a fresh one; boot and sock stay -1 until opened, and the
// destructor drops the user before the machine.
struct Handset {
	std::unique_ptr<Machine> m = std::make_unique<Machine>();
	std::unique_ptr<User> user;
	hw::Modem *cp = nullptr;
	int boot = -1, sock = -1, ifindex = 0;

	// The modem online (as its loader and firmware would leave it) and rmnet0 up.
	std::string start(const std::string &path)
	{
		std::string err;
		if (!m->load_board(VESK_BOARD_DTB, err))
			return err;
		if (!m->set_knob({"decon0", "te_stops", "1"}).empty() || m->boot())
			return "boot failed";
		cp = modem(*m);
		// Any error string from either knob counts as no modem; dl_path picks which of the three
		// downlink paths the model uses.
		if (!cp || !cp->knobs().set("dl_path", path).empty() || !cp->knobs().set("hello_bytes", "0").empty())
			return "no modem";
		if (modprobe("modemkeeper"))
			return "modemkeeper did not load";
		user = std::make_unique<User>();
		boot = user->open("/dev/umts_boot0", O_RDWR);
		uint32_t grant[4] = {2, 0, 0, 0};
		if (boot < 0 || user->ioctl(boot, CP_ON) || user->ioctl(boot, CP_SECURITY, grant) ||
		    user->ioctl(boot, CP_BOOT_ON) || user->ioctl(boot, CP_DL_START))
			return "modem start failed";
		// Each command is given one virtual millisecond to be handled before the next step.
		cp->send_cmd(1);
		m->run_for(SECOND / 1000);
		cp->send_cmd(8);
		m->run_for(SECOND / 1000);

		// The protocol goes in network byte order, as htons would produce it on a little-endian
		// host.
		sock = user->socket(AF_PACKET, SOCK_DGRAM, __builtin_bswap16(ETH_P_ALL));
		struct ifreq ifr = {};
		std::strncpy(ifr.ifr_name, "rmnet0", IFNAMSIZ - 1);
		if (sock < 0 || user->ioctl(sock, SIOCGIFINDEX, &ifr))
			return "no rmnet0";
		ifindex = ifr.ifr_ifindex;
		ifr.ifr_flags = IFF_UP | IFF_POINTOPOINT | IFF_NOARP;
		if (user->ioctl(sock, SIOCSIFFLAGS, &ifr))
			return "rmnet0 stays down";
		// The MTU must be at least 2048 for each MTU-sized datagram to go out whole.
		ifr.ifr_mtu = (int)MTU;
		if (user->ioctl(sock, SIOCSIFMTU, &ifr))
			return "MTU refused";
		struct sockaddr_ll sll = {};
		sll.sll_family = AF_PACKET;
		sll.sll_protocol = __builtin_bswap16(ETH_P_ALL);
		sll.sll_ifindex = ifindex;
		// Binding to rmnet0 keeps recv to that interface; an empty string is what set_up takes as
		// success.
		return user->bind(sock, &sll, sizeof(sll)) ? "bind failed" : "";
	}
	~Handset()
	{
		user.reset();
		m.reset();
	}
};

// MTU bytes of 0x5a with an IPv4 header start: byte 0 is version 4 with a 5-word header, byte 9
// the UDP protocol number 17.
std::vector<uint8_t> datagram()
{
	std::vector<uint8_t> p(MTU, 0x5a);
	p[0] = 0x45;
	p[9] = 17;
	return p;
}

void BM_RmnetUplink(benchmark::State &state)
{
	double real = 0;
	for (auto _ : state) {
		Handset h;
		if (!set_up(state, h.start("ring")))
			return;
		auto p = datagram();
		struct sockaddr_ll to = {};
		to.sll_family = AF_PACKET;
		// ETH_P_IP marks each packet sent on rmnet0 as IPv4.
		to.sll_protocol = __builtin_bswap16(ETH_P_IP);
		to.sll_ifindex = h.ifindex;
		uint64_t before = h.cp->ul_bytes();
		auto t0 = std::chrono::steady_clock::now();
		for (size_t i = 0; i < PACKETS; i++) {
			if (h.user->sendto(h.sock, p.data(), p.size(), 0, &to, sizeof(to)) != (long)MTU) {
				state.SkipWithError("send failed");
				return;
			}
			// Every 1024 packets, 50 times in all, the modem's kept uplink packets are cleared;
			// ul_bytes keeps counting, so the check below still sees every byte.
			if (i % 1024 == 0)
				h.cp->clear_ul_packets();
		}
		real += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
		if (h.cp->ul_bytes() - before != TOTAL) {
			state.SkipWithError("the modem did not get every byte");
			return;
		}
	}
	// 100 MiB times the iterations over the summed real seconds.
	state.counters["MB_per_s"] = (double)(TOTAL >> 20) * (double)state.iterations() / real;
}

void BM_RmnetDownlink(benchmark::State &state, const char *path)
{
	double real = 0;
	for (auto _ : state) {
		Handset h;
		if (!set_up(state, h.start(path)))
			return;
		std::vector<std::vector<uint8_t>> batch(BATCH, datagram());
		// 4096 bytes is twice the MTU, so each recv reads a whole datagram and any other length
		// means a lost or altered packet.
		std::vector<uint8_t> in(4096);
		size_t got = 0;
		auto t0 = std::chrono::steady_clock::now();
		while (got < TOTAL) {
			// The modem must take all 64 packets of the batch; fewer means its downlink path had
			// no room.
			if (h.cp->dl_packets(batch, 10) != BATCH) {
				state.SkipWithError("the downlink path is full");
				return;
			}
			// Each batch is drained before the next is offered, so the path never holds more than
			// 64 packets.
			for (size_t i = 0; i < BATCH; i++) {
				long n = h.user->recv(h.sock, in.data(), in.size());
				if (n != (long)MTU) {
					state.SkipWithError("a packet went missing");
					return;
				}
				got += (size_t)n;
			}
		}
		real += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
	}
	state.counters["MB_per_s"] = (double)(TOTAL >> 20) * (double)state.iterations() / real;
}

// The floor: the same bytes copied packet by packet in host memory.
void BM_HostMemcpy(benchmark::State &state)
{
	// Both 100 MiB buffers are allocated outside the timed loop, so only the copies are measured.
	std::vector<uint8_t> src(TOTAL, 0x5a), dst(TOTAL);
	double real = 0;
	for (auto _ : state) {
		auto t0 = std::chrono::steady_clock::now();
		for (size_t at = 0; at < TOTAL; at += MTU)
			std::memcpy(dst.data() + at, src.data() + at, MTU);
		// Keeps the copies from being optimised away, since dst is never read.
		benchmark::DoNotOptimize(dst.data());
		real += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
	}
	state.counters["MB_per_s"] = (double)(TOTAL >> 20) * (double)state.iterations() / real;
}

// The host copy runs three iterations; each rmnet benchmark runs one, each with a newly booted
// handset.
BENCHMARK(BM_HostMemcpy)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RmnetUplink)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_RmnetDownlink, ring, "ring")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_RmnetDownlink, zerocopy, "zerocopy")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_RmnetDownlink, pktproc, "pktproc")->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
