// The modem's start by a loader through umts_boot0, its channels opened, one
// suspend until the RTC alarm, and what the modem heard of it.
#include "boot.h"
#include "firmware/modem_image.h"
#include "machine.h"
#include "scenario_registry.h"

#include "fs/user.h"
#include "modem/modem.h"
#include "printk/log.h"
#include "rtc/rtc.h"

#include <fcntl.h>

#include <cstdio>
#include <fstream>
#include <iterator>

namespace vesk::handset {
namespace {

constexpr unsigned CP_ON = 0x6f19, CP_RESET = 0x6f21, CP_BOOT_ON = 0x6f22, CP_BOOT_DONE = 0x6f23,
		   CP_DL_START = 0x6f28, CP_CHUNK = 0x6f40, CP_SECURITY = 0x6f53;
constexpr uint32_t CHUNK = 0x10000;

struct Chunk {
	uint64_t addr;
	uint32_t image_size, offset, unused[2], len;
} __attribute__((packed));

struct Security {
	uint32_t mode, p1, p2, unused;
};

// The loader's steps; the first failure ends the run with its message.
class Loader {
public:
	explicit Loader(User &u) : u_(u) {}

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
	~Loader()
	{
		if (fd_ >= 0)
			u_.close(fd_);
	}

private:
	static uint32_t crc_of(const firmware::ModemPart &p) { return firmware::crc32(p.bytes.data(), p.bytes.size()); }
	bool fail(const char *what, long r)
	{
		std::printf("modem: %s failed (%ld)\n", what, r);
		return false;
	}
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
	bool exchange(const std::vector<uint8_t> &out, const std::string &want)
	{
		if (long r = u_.write(fd_, out.data(), out.size()); r != (long)out.size())
			return fail("boot write", r);
		char in[64];
		long r = u_.read(fd_, in, sizeof(in));
		if (r < (long)want.size() || std::string(in, want.size()) != want)
			return fail(("boot answer " + want).c_str(), r < 0 ? r : -EPROTO);
		std::printf("modem: boot %s\n", want.c_str());
		return true;
	}

	User &u_;
	int fd_ = -1;
};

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
	auto parts = firmware::parse_modem_image(file);
	if (!parts) {
		std::fprintf(stderr, "vesk-handset: no valid %s\n", firmware::MODEM_IMAGE);
		return 1;
	}
	User u;
	int ipc0 = -1, rfs0 = -1, err = 1;
	if (Loader(u).run(*parts)) {
		ipc0 = u.open("/dev/umts_ipc0", O_RDWR);
		rfs0 = u.open("/dev/umts_rfs0", O_RDWR);
		m.run_for(1000000000ull * 2); // past the message holds
		std::printf("modem: status %s", u.read_file("/sys/bus/platform/devices/17b00000.modem/status").c_str());
		rtc->alarm_in(opts.for_ns);
		err = u.write_file("/sys/power/state", "freeze");
		m.run_for(1000000000ull);
		std::printf("modem: state write %s (%d)\n", err ? "failed" : "returned", err);
	}
	for (int fd : {ipc0, rfs0})
		if (fd >= 0)
			u.close(fd);
	std::fputs(log().dmesg().c_str(), stdout);
	// Times relative to the first notice: the same under every schedule.
	const auto &notices = cp->sleep_notices();
	auto us_in_hour = [](uint32_t w) { return (uint64_t)(w >> 20) * 1000000 + (w & 0xfffff); };
	for (const auto &n : notices) {
		uint64_t ms = (n.ns - notices.front().ns + 500000) / 1000000;
		uint64_t words = (us_in_hour(n.time_word) + 3600000000ull - us_in_hour(notices.front().time_word)) %
				 3600000000ull;
		// In ms: register accesses of other devices' sleep steps (the PCI
		// functions' state saving) take a few microseconds under shaking.
		uint64_t words_ms = (words + 500) / 1000;
		std::printf("modem: heard AP %s at +%llu ms, time word +%llu.%03llu s\n", n.ap_active ? "awake" : "asleep",
			    (unsigned long long)ms, (unsigned long long)(words_ms / 1000),
			    (unsigned long long)(words_ms % 1000));
	}
	return err || m.problems() ? 1 : 0;
}

const RegisterScenario reg({"modem", "a loader starts the modem, then one suspend until the RTC alarm", modem_run});

} // namespace
} // namespace vesk::handset
