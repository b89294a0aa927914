// The modem's start by a loader through umts_boot0, its channels opened, one
// suspend until the RTC alarm, and what the modem heard of it.
#include "boot.h"
#include "firmware/modem_image.h"
#include "machine.h"
#include "scenario_registry.h"
#include "steps.h"

#include "fs/user.h"
#include "modem/modem.h"
#include "printk/log.h"
#include "rtc/rtc.h"

#include <linux/if.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <linux/poll.h>
#include <linux/sockios.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace vesk::handset {
namespace {

// Request codes given to ioctl on umts_boot0; only CP_CHUNK and CP_SECURITY carry an argument, a
// pointer to a Chunk or a Security.
constexpr unsigned CP_ON = 0x6f19, CP_RESET = 0x6f21, CP_BOOT_ON = 0x6f22, CP_BOOT_DONE = 0x6f23,
		   CP_DL_START = 0x6f28, CP_CHUNK = 0x6f40, CP_SECURITY = 0x6f53;
// Largest piece of a part that one CP_CHUNK request sends, 65536 bytes. A 150000-byte part goes as
// 65536, 65536 and 18928 bytes at offsets +0, +65536 and +131072.
constexpr uint32_t CHUNK = 0x10000;

// Argument of CP_CHUNK. Packed, it is 28 bytes; without the attribute the 8-byte addr would pad it
// to 32. addr holds the piece's address in this process, image_size the whole part's size, offset
// where the piece lands and len its length.
struct Chunk {
	uint64_t addr;
	uint32_t image_size, offset, unused[2], len;
} __attribute__((packed));

// Argument of CP_SECURITY. The loader sends mode 2 with zeros once before any chunk, then mode 0
// with a part's offset and size after each part's chunks.
struct Security {
	uint32_t mode, p1, p2, unused;
};

// A read that gives up after `ms` of virtual time without data, as a loader
// or a modem daemon does; -ETIMEDOUT then.
long read_within(User &u, int fd, void *buf, size_t len, int ms = 1000)
{
	// A positive result means data is waiting. Zero is the timeout and becomes -ETIMEDOUT; a
	// negative poll error is returned unchanged.
	long ready = u.poll(fd, EPOLLIN, ms);
	if (ready <= 0)
		return ready < 0 ? ready : -ETIMEDOUT;
	return u.read(fd, buf, len);
}

// The loader's steps; the first failure ends the run with its message.
class Loader {
public:
	Loader(User &u, Steps &steps) : u_(u), steps_(steps) {}

	// The order is open, CP_ON, the grant, then each part's chunks followed by its verify. After
	// that come reset, boot on and download start, then the HELO, one IMG per part and BOOT
	// handshakes, all on the same descriptor, and CP_BOOT_DONE last. The first failure returns
	// false at once, with the reason already in steps_.
	bool run(const std::vector<firmware::ModemPart> &parts)
	{
		fd_ = u_.open("/dev/umts_boot0", O_RDWR);
		if (fd_ < 0)
			return fail("open umts_boot0", fd_);
		if (!step("modem on", u_.ioctl(fd_, CP_ON)) || !security("grant", 2, 0, 0))
			return false;
		for (const auto &p : parts) {
			for (uint32_t at = 0; at < p.bytes.size(); at += CHUNK) {
				uint32_t len = std::min<uint32_t>(CHUNK, (uint32_t)p.bytes.size() - at);
				Chunk c{reinterpret_cast<uint64_t>(p.bytes.data() + at), (uint32_t)p.bytes.size(),
					p.offset + at, {0, 0}, len};
				// Any nonzero result fails here, while step() lets positive results pass.
				if (long r = u_.ioctl(fd_, CP_CHUNK, &c))
					return fail("chunk", r);
			}
			if (!security("verify", 0, p.offset, (uint32_t)p.bytes.size()))
				return false;
		}
		if (!step("reset", u_.ioctl(fd_, CP_RESET)) || !step("boot on", u_.ioctl(fd_, CP_BOOT_ON)) ||
		    !step("download start", u_.ioctl(fd_, CP_DL_START)))
			return false;
		if (!exchange({'H', 'E', 'L', 'O'}, "HELO"))
			return false;
		for (size_t i = 0; i < parts.size(); i++) {
			// The IMG message is 16 bytes: the letters, the part's index (its low byte only), then
			// offset, size and CRC-32, each little-endian. For part 1 at offset 0x20000 the offset
			// goes out as 00 00 02 00.
			std::vector<uint8_t> d = {'I', 'M', 'G', (uint8_t)i};
			for (uint32_t v : {parts[i].offset, (uint32_t)parts[i].bytes.size(), crc_of(parts[i])})
				for (int k = 0; k < 4; k++)
					d.push_back((uint8_t)(v >> (8 * k)));
			if (!exchange(d, "ACK"))
				return false;
		}
		if (!exchange({'B', 'O', 'O', 'T'}, "BOOT"))
			return false;
		return step("boot done", u_.ioctl(fd_, CP_BOOT_DONE));
	}
	// Closes the descriptor on every way out of run(), failed ones included. fd_ stays negative
	// when the open failed, so nothing is closed then.
	~Loader()
	{
		if (fd_ >= 0)
			u_.close(fd_);
	}

private:
	static uint32_t crc_of(const firmware::ModemPart &p) { return hw::crc32(p.bytes); }
	// Steps::fail always returns false, so `return fail(...)` ends run() with false.
	bool fail(const std::string &what, long r) { return steps_.fail(what, "error " + std::to_string(r)); }
	bool step(const char *what, long r)
	{
		if (r < 0)
			return fail(what, r);
		std::printf("modem: %s\n", what);
		return true;
	}
	bool security(const char *what, uint32_t mode, uint32_t p1, uint32_t p2)
	{
		Security s{mode, p1, p2, 0};
		return step(what, u_.ioctl(fd_, CP_SECURITY, &s));
	}
	// Writes the whole message, then reads once, up to 64 bytes within 1 s. The answer passes when
	// it begins with `want`, so "ACK\n" is enough for "ACK". A short or different answer is
	// reported as -EPROTO unless the read itself returned an error.
	bool exchange(const std::vector<uint8_t> &out, const std::string &want)
	{
		if (long r = u_.write(fd_, out.data(), out.size()); r != (long)out.size())
			return fail("boot write", r);
		char in[64];
		long r = read_within(u_, fd_, in, sizeof(in));
		if (r < (long)want.size() || std::string(in, want.size()) != want)
			return fail("boot answer " + want, r < 0 ? r : -EPROTO);
		std::printf("modem: boot %s\n", want.c_str());
		return true;
	}

	User &u_;
	Steps &steps_;
	// Stays -1 until run() opens umts_boot0.
	int fd_ = -1;
};

// ICMP and ICMPv6 echo requests from 10.0.0.2 and fd00::2 to the far side.
std::vector<uint8_t> ping4()
{
	std::vector<uint8_t> p = {0x45, 0, 0, 28, 0, 1, 0, 0, 64, 1, 0, 0, 10, 0, 0, 2, 10, 0, 0, 1, 8, 0, 0, 0, 0x12, 0x34, 0, 1};
	// One's-complement sum of 16-bit big-endian words, with the carries folded back in, then
	// inverted. It reads in pairs, so n must be even; 20 and 8 are.
	auto sum = [](const uint8_t *b, size_t n) {
		uint32_t s = 0;
		for (size_t i = 0; i < n; i += 2)
			s += (uint32_t)(b[i] << 8 | b[i + 1]);
		while (s >> 16)
			s = (s & 0xffff) + (s >> 16);
		return (uint16_t)~s;
	};
	// Both checksum fields are still zero while they are summed. Writing the results into bytes
	// 10–11 and 22–23 therefore makes each range sum to 0xffff.
	uint16_t h = sum(p.data(), 20), c = sum(p.data() + 20, 8);
	p[10] = (uint8_t)(h >> 8), p[11] = (uint8_t)h;
	p[22] = (uint8_t)(c >> 8), p[23] = (uint8_t)c;
	return p;
}

std::vector<uint8_t> ping6()
{
	std::vector<uint8_t> p(48, 0);
	p[0] = 0x60, p[5] = 8, p[6] = 58, p[7] = 64;
	p[8] = p[24] = 0xfd, p[23] = 2, p[39] = 1;
	p[40] = 128, p[44] = 0x12, p[45] = 0x34, p[47] = 1;
	return p;
}

// After INIT_END: the hello and an echo on umts_ipc0, pings over rmnet0
// from a packet socket, and "ATI" relayed from the WWAN AT port through
// umts_atbridge and umts_ipc1 to the echoing modem and back.
bool traffic(User &u, int ipc0, Steps &steps)
{
	// 16384 bytes, room for the 4092-byte frame and any reply.
	std::vector<uint8_t> buf(16384);
	long n = read_within(u, ipc0, buf.data(), buf.size());
	if (n <= 0)
		return steps.fail("hello on umts_ipc0", "none (" + std::to_string(n) + ")");
	std::printf("modem: hello of %ld bytes on umts_ipc0\n", n);
	std::vector<uint8_t> frame(4092);
	// The pattern changes from byte to byte (i*31+7 modulo 256), so a shifted, cut or altered echo
	// does not compare equal.
	for (size_t i = 0; i < frame.size(); i++)
		frame[i] = (uint8_t)(i * 31 + 7);
	n = u.write(ipc0, frame.data(), frame.size());
	// The echo is read only after a full write. Otherwise the write's result is kept in `back` and
	// the comparison fails.
	long back = n == (long)frame.size() ? read_within(u, ipc0, buf.data(), buf.size()) : n;
	bool same = back == (long)frame.size() && std::equal(frame.begin(), frame.end(), buf.begin());
	if (!same)
		return steps.fail("echo on umts_ipc0",
				  "wrote " + std::to_string(n) + " bytes, " + std::to_string(back) + " came back" +
				      (back == (long)frame.size() ? " changed" : ""));
	std::printf("modem: wrote %ld bytes to umts_ipc0, %ld came back unchanged\n", n, back);

	int sock = u.socket(AF_PACKET, SOCK_DGRAM, __builtin_bswap16(ETH_P_ALL));
	struct ifreq ifr = {};
	std::strncpy(ifr.ifr_name, "rmnet0", IFNAMSIZ - 1);
	// A failed socket and a failed index lookup give the same message.
	if (sock < 0 || u.ioctl(sock, SIOCGIFINDEX, &ifr))
		return steps.fail("rmnet0", "no such interface");
	int index = ifr.ifr_ifindex;
	// Reads the flags, sets IFF_UP and writes them back, so the other flags are kept. The result
	// of raising the link is printed, not checked.
	u.ioctl(sock, SIOCGIFFLAGS, &ifr);
	ifr.ifr_flags |= IFF_UP;
	long up = u.ioctl(sock, SIOCSIFFLAGS, &ifr);
	struct sockaddr_ll sll = {};
	sll.sll_family = AF_PACKET;
	sll.sll_protocol = __builtin_bswap16(ETH_P_ALL);
	sll.sll_ifindex = index;
	u.bind(sock, &sll, sizeof(sll));
	std::printf("modem: rmnet0 up (%ld), flags %s", up, u.read_file("/sys/class/net/rmnet0/flags").c_str());
	const struct {
		const char *to;
		std::vector<uint8_t> req;
		uint16_t proto;
		size_t type_at;
	} pings[] = {{"10.0.0.1", ping4(), ETH_P_IP, 20}, {"fd00::1", ping6(), ETH_P_IPV6, 40}};
	for (const auto &p : pings) {
		sll.sll_protocol = __builtin_bswap16(p.proto);
		u.sendto(sock, p.req.data(), p.req.size(), 0, &sll, sizeof(sll));
		// A ping with no reply within 1 s fails its step, but the loop goes on, so both pings are
		// tried.
		long got = u.poll(sock, EPOLLIN, 1000) > 0 ? u.recv(sock, buf.data(), buf.size()) : -ETIMEDOUT;
		if (got > (long)p.type_at)
			std::printf("modem: ping %s: %ld-byte reply, type %u\n", p.to, got, buf[p.type_at]);
		else
			steps.fail(std::string("ping ") + p.to, "no reply (" + std::to_string(got) + ")");
	}
	u.close(sock);

	int atb = u.open("/dev/umts_atbridge", O_RDWR);
	int port = u.open("/dev/wwan0at0", O_RDWR);
	int ipc1 = u.open("/dev/umts_ipc1", O_RDWR);
	std::string relayed = "(none)";
	if (atb >= 0 && port >= 0 && ipc1 >= 0 && u.write(port, "ATI\r", 4) == 4) {
		char b[64];
		long k = read_within(u, atb, b, sizeof(b));                 // the relay takes the command,
		k = k > 0 ? u.write(ipc1, b, (size_t)k) : k;                // hands it to the modem,
		k = k > 0 ? read_within(u, ipc1, b, sizeof(b)) : k;         // takes the answer
		k = k > 0 ? u.write(atb, b, (size_t)k) : k;                 // and gives it to the port
		k = k > 0 ? read_within(u, port, b, sizeof(b)) : k;
		// Each stage runs only while the one before returned data, so the first error or zero is
		// what gets reported. A trailing '\r' is dropped: "ATI\r" read back as 4 bytes becomes
		// "ATI", which the check needs.
		relayed = k > 0 ? std::string(b, (size_t)k - (b[k - 1] == '\r')) : "error " + std::to_string(k);
	}
	std::printf("modem: /dev/wwan0at0 sent ATI, read back %s\n", relayed.c_str());
	steps.check(relayed == "ATI", "ATI through umts_atbridge", "read back " + relayed);
	for (int fd : {ipc1, port, atb})
		if (fd >= 0)
			u.close(fd);
	for (const char *st : {"rx_packets", "rx_bytes", "tx_packets", "tx_bytes", "rx_errors", "tx_dropped"})
		std::printf("modem: rmnet0 %s %s", st,
			    u.read_file(std::string("/sys/class/net/rmnet0/statistics/") + st).c_str());
	// Failures are recorded in steps, so the result is always true.
	return true;
}

int modem_run(Machine &m, const Options &opts)
{
	if (int err = m.load_modules()) {
		std::fprintf(stderr, "vesk-handset: loading modules failed (%d)\n", err);
		return 1;
	}
	hw::Modem *cp = modem(m);
	auto *rtc = dynamic_cast<hw::Rtc *>(m.model("rtc"));
	if (!cp || !rtc) {
		std::fprintf(stderr, "vesk-handset: the board has no modem or no RTC\n");
		return 1;
	}
	std::ifstream in(opts.firmware_dir + "/" + firmware::MODEM_IMAGE, std::ios::binary);
	std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	// A missing file reads as empty, which leaves the verdict to parse_modem_image.
	auto parts = firmware::parse_modem_image(file);
	if (!parts) {
		std::fprintf(stderr, "vesk-handset: no valid %s\n", firmware::MODEM_IMAGE);
		return 1;
	}
	User u;
	Steps steps("modem");
	int ipc0 = -1, rfs0 = -1;
	// The channels, traffic, status and suspend only happen after a full boot. A failed load skips
	// straight to closing and the verdict.
	if (Loader(u, steps).run(*parts)) {
		ipc0 = u.open("/dev/umts_ipc0", O_RDWR);
		rfs0 = u.open("/dev/umts_rfs0", O_RDWR);
		if (ipc0 < 0)
			steps.fail("open umts_ipc0", "error " + std::to_string(ipc0));
		else
			traffic(u, ipc0, steps);
		m.run_for(1000000000ull * 2); // past the message holds
		// Messages that land before the AP reads the mailbox count once, as
		// the schedule has it: the count is left out.
		std::string st = u.read_file("/sys/bus/platform/devices/17b00000.modem/status");
		// Cuts " count N" out of the status line. The number starts 7 characters past c, and e is
		// the first space after it. "state up count 3 irq 5" becomes "state up irq 5"; when no
		// space follows the number, nothing is cut.
		size_t c = st.find(" count "), e = c == std::string::npos ? c : st.find(' ', c + 7);
		if (e != std::string::npos)
			st.erase(c, e - c);
		std::printf("modem: status %s", st.c_str());
		rtc->alarm_in(opts.for_ns);
		int err = u.write_file("/sys/power/state", "freeze");
		m.run_for(1000000000ull);
		std::printf("modem: state write %s (%d)\n", err ? "failed" : "returned", err);
		steps.check(!err, "suspend", "the state write returned " + std::to_string(err));
	}
	for (int fd : {ipc0, rfs0})
		if (fd >= 0)
			u.close(fd);
	std::fputs(log().dmesg().c_str(), stdout);
	// Times relative to the first notice: the same under every schedule.
	const auto &notices = cp->sleep_notices();
	// The word keeps seconds above bit 20 and microseconds in the low 20 bits; the result is in
	// microseconds.
	auto us_in_hour = [](uint32_t w) { return (uint64_t)(w >> 20) * 1000000 + (w & 0xfffff); };
	for (const auto &n : notices) {
		// Nanoseconds since the first notice, rounded to the nearest millisecond: 1499999 ns gives
		// 1 ms, 1500000 ns gives 2.
		uint64_t ms = (n.ns - notices.front().ns + 500000) / 1000000;
		// The difference is taken modulo one hour, so a word that wrapped past the hour still
		// counts forward. A first word at 3599 s 900000 µs and a later one at 0 s 100000 µs give
		// 200000 µs, printed as +0.200 s.
		uint64_t words = (us_in_hour(n.time_word) + 3600000000ull - us_in_hour(notices.front().time_word)) %
				 3600000000ull;
		// In ms: register accesses of other devices' sleep steps (the PCI
		// functions' state saving) take a few microseconds under shaking.
		uint64_t words_ms = (words + 500) / 1000;
		std::printf("modem: heard AP %s at +%llu ms, time word +%llu.%03llu s\n", n.ap_active ? "awake" : "asleep",
			    (unsigned long long)ms, (unsigned long long)(words_ms / 1000),
			    (unsigned long long)(words_ms % 1000));
	}
	return steps.verdict(m);
}

const RegisterScenario reg({"modem", "a loader starts the modem, then one suspend until the RTC alarm", modem_run});

} // namespace
} // namespace vesk::handset
