// Wi-Fi across system sleep. wifi-wake: suspend to idle; a multicast frame
// for the handset is dropped by the chip without a wake, a unicast one at
// --for raises host-wake and wakes it. wifi-deep: suspend to RAM through the
// firmware; the PCIe link goes down and comes back around it, and the Wi-Fi
// driver finds its firmware still running (or, when WLAN_REG_ON dropped in
// the sleep, gone, and probes the chip again).
#include "machine.h"
#include "pci_dump.h"
#include "scenario_registry.h"
#include "steps.h"
#include "wiring/wifi.h"

#include "bcm4375/bcm4375.h"
#include "fs/user.h"
#include "module/loader.h"
#include "pcie/exynos_pcie.h"
#include "power/power.h"
#include "printk/dyndbg.h"
#include "printk/log.h"
#include "rtc/rtc.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>

namespace vesk::handset {
namespace {

constexpr uint64_t MS = 1000000ull;

std::string hex_bytes(const std::vector<uint8_t> &bytes)
{
	std::string out;
	for (uint8_t b : bytes) {
		char h[4];
		std::snprintf(h, sizeof(h), " %02x", b);
		out += h;
	}
	return out;
}

// The chip's side: what it was told and what it did with frames and requests.
void print_chip(const char *tag, const hw::Bcm4375 &chip, size_t controls_from)
{
	const auto &cs = chip.controls();
	for (size_t i = controls_from; i < cs.size(); i++) {
		std::vector<uint8_t> head(cs[i].data.begin(), cs[i].data.begin() + (long)std::min<size_t>(cs[i].data.size(), 24));
		std::printf("%s: chip took %u%s%s:%s%s\n", tag, cs[i].cmd, cs[i].name.empty() ? "" : " ",
			    cs[i].name.c_str(), hex_bytes(head).c_str(), head.size() < cs[i].data.size() ? " ..." : "");
	}
	std::string mb;
	for (uint32_t v : chip.host_mailbox())
		mb += " 0x" + [&] {
			char h[12];
			std::snprintf(h, sizeof(h), "%x", v);
			return std::string(h);
		}();
	std::printf("%s: chip mailbox values from the host:%s\n", tag, mb.c_str());
	std::printf("%s: chip frames filtered %u, forwarded %u; firmware %s, %s\n", tag, chip.frames_filtered(),
		    chip.frames_forwarded(), chip.firmware_running() ? "running" : "stopped",
		    chip.in_d3() ? "in D3" : "in D0");
}

// The interrupt that woke the system, as the sleep daemon reads it.
bool print_wake(const char *tag, User &u)
{
	std::string irq = u.read_file("/sys/power/pm_wakeup_irq");
	while (!irq.empty() && irq.back() == '\n')
		irq.pop_back();
	std::printf("%s: pm_wakeup_irq %s\n", tag, irq.empty() ? "(none)" : irq.c_str());
	if (irq.empty())
		return false;
	std::istringstream in(u.read_file("/proc/interrupts"));
	for (std::string l; std::getline(in, l);) {
		size_t colon = l.find(':');
		if (colon == std::string::npos)
			continue;
		std::string num = l.substr(0, colon);
		num.erase(0, num.find_first_not_of(' '));
		if (num == irq) {
			std::printf("%s: %s\n", tag, l.c_str());
			return l.size() >= 15 && l.compare(l.size() - 15, 15, "brcmf_host_wake") == 0;
		}
	}
	return false;
}

// Every module, or only the Wi-Fi channel's (brcmfmac takes its options
// from the command line).
bool bring_up(Machine &m, hw::Bcm4375 *&chip, bool wifi_only)
{
	// the driver's traces: the messages to the firmware, D3 and D0
	dyndbg_enable_module("brcmfmac", true);
	int err = wifi_only ? modprobe("brcmfmac") : m.load_modules();
	if (!err && wifi_only)
		err = modprobe("radiolane");
	if (err) {
		std::fprintf(stderr, "vesk-handset: loading modules failed (%d)\n", err);
		return false;
	}
	m.run_for(1000 * MS);
	chip = wifi_chip(m);
	if (!chip || !chip->firmware_running()) {
		std::fprintf(stderr, "vesk-handset: the Wi-Fi chip's firmware is not running\n");
		return false;
	}
	return true;
}

int wifi_wake(Machine &m, const Options &opts)
{
	hw::Bcm4375 *chip = nullptr;
	if (!bring_up(m, chip, false))
		return 1;
	size_t controls = chip->controls().size();
	// mDNS to a group address half-way, then a frame for the handset itself
	m.clock().schedule_in(opts.for_ns / 2, [chip] { chip->receive_frame({0x01, 0x00, 0x5e, 0x00, 0x00, 0xfb}); });
	m.clock().schedule_in(opts.for_ns, [chip] { chip->receive_frame({0x02, 0x1a, 0x11, 0x42, 0x07, 0x9c}); });
	if (auto *rtc = dynamic_cast<hw::Rtc *>(m.model("rtc")))
		rtc->alarm_in(opts.for_ns * 2 + 1000 * MS); // should the frame not wake it
	User u;
	int err = u.write_file("/sys/power/state", "freeze");
	m.run_for(1000 * MS);
	std::fputs(log().dmesg().c_str(), stdout);
	std::printf("wifi-wake: state write %s (%d)\n", err ? "failed" : "returned", err);
	bool by_wifi = print_wake("wifi-wake", u);
	print_chip("wifi-wake", *chip, controls);
	std::printf("wifi-wake: woken by %s\n", by_wifi ? "Wi-Fi" : "something else");
	Steps steps("wifi-wake");
	steps.check(!err, "suspend to idle", "the state write returned " + std::to_string(err));
	steps.check(by_wifi, "wake by Wi-Fi", "the handset was woken by something else");
	steps.check(chip->frames_filtered() > 0, "multicast frame dropped", "the chip dropped no frame");
	return steps.verdict(m);
}

int wifi_deep(Machine &m, const Options &opts)
{
	// the Wi-Fi channel alone: the rest of the handset's deep sleep is
	// not this scenario's to show
	hw::Bcm4375 *chip = nullptr;
	if (!bring_up(m, chip, true))
		return 1;
	User u;
	auto *rtc = dynamic_cast<hw::Rtc *>(m.model("rtc"));
	if (!rtc) {
		std::fprintf(stderr, "vesk-handset: the board has no RTC to wake it\n");
		return 1;
	}
	if (int e = u.write_file("/sys/power/mem_sleep", "deep")) {
		std::fprintf(stderr, "vesk-handset: mem_sleep: %d\n", e);
		return 1;
	}
	size_t controls = chip->controls().size();
	auto *pcie = wifi_pcie(m);
	// what the link and the chip look like when the SoC's power goes off
	std::string at_power_off;
	auto &pm = vesk::pm::area();
	std::function<void(bool)> machine_power = pm.soc_power;
	pm.soc_power = [&](bool on) {
		if (!on && pcie)
			at_power_off = std::string("link ") + (pcie->link_up() ? "up" : "down") + ", PERST# " +
				       (pcie->perst_asserted() ? "asserted" : "released") + ", PLL " +
				       (pcie->pll_stopped() ? "stopped" : "running") + ", chip " +
				       (chip->in_d3() ? "in D3" : "in D0");
		if (machine_power)
			machine_power(on);
	};
	rtc->alarm_in(opts.for_ns);
	int err = u.write_file("/sys/power/state", "mem");
	pm.soc_power = machine_power;
	// a new probe downloads the firmware again
	m.run_for(1000 * MS);
	std::fputs(log().dmesg().c_str(), stdout);
	std::printf("wifi-deep: state write %s (%d)\n", err ? "failed" : "returned", err);
	std::printf("wifi-deep: at the SoC's power-off: %s\n", at_power_off.empty() ? "(never)" : at_power_off.c_str());
	std::printf("wifi-deep: PME_Turn_Off sent %u; now link %s\n", pcie ? pcie->pme_turn_offs() : 0u,
		    pcie && pcie->link_up() ? "up" : "down");
	std::printf("wifi-deep: pad_bit %s", u.read_file("/sys/module/radiolane/parameters/pad_bit").c_str());
	std::string pci_err;
	for (const auto &line : write_pci_dump(u, opts.png_dir + "/pci.dump", pci_err))
		std::printf("wifi-deep: pci %s\n", line.c_str());
	print_chip("wifi-deep", *chip, controls);
	Steps steps("wifi-deep");
	steps.check(!err, "suspend to RAM", "the state write returned " + std::to_string(err));
	steps.check(!at_power_off.empty(), "suspend to RAM", "the SoC's power never went off");
	steps.check(pcie && pcie->link_up(), "PCIe link after the sleep", "the link is down");
	steps.check(pci_err.empty(), "PCI dump", pci_err);
	steps.check(chip->firmware_running(), "Wi-Fi after the sleep", "the chip's firmware is not running");
	steps.check(!u.readdir("/sys/class/ieee80211").empty(), "Wi-Fi after the sleep",
		    "no wireless device in /sys/class/ieee80211");
	return steps.verdict(m);
}

const RegisterScenario wake({"wifi-wake",
			     "suspend to idle; a multicast frame is dropped, a unicast one at --for wakes the "
			     "handset through host-wake; print the wake and the chip's side",
			     wifi_wake});
const RegisterScenario deep({"wifi-deep",
			     "suspend to RAM through the firmware until the RTC alarm after --for; the PCIe link "
			     "down and up again, the Wi-Fi firmware checked; print the link and the chip's side",
			     wifi_deep});

} // namespace
} // namespace vesk::handset
