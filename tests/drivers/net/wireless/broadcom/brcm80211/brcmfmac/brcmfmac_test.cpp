// brcmfmac on the BCM4375 behind radiolane's root port: the chip found and
// its firmware downloaded and running, the host-wake line from the
// `host_wake` parameter set up, armed across D3 and released again.
#include "brcmfmac_fixture.h"

namespace {

using namespace brcmfmac_test;

TEST_F(Brcmfmac, FindsTheChipAndRunsItsFirmware)
{
	boot();
	chip = vesk::handset::wifi_chip(machine());
	ASSERT_EQ(vesk::modprobe("radiolane"), 0);
	machine().run_for(200'000'000);
	// loaded by the device's alias, bound, the firmware up
	EXPECT_TRUE(vesk::module_loaded("brcmfmac"));
	ASSERT_NE(bus(), nullptr);
	EXPECT_EQ(vesk::pci::modalias_of(pdev()),
		  "pci:v000014E4d00004475sv0000144Dsd00000001bc02sc80i00");
	EXPECT_EQ(bus()->chip, 0x4375u);
	EXPECT_EQ(bus()->chiprev, 1u);
	EXPECT_EQ(bus()->fwvid, BRCMF_FWVENDOR_WCC);
	EXPECT_TRUE(bus()->wowl_supported);
	EXPECT_EQ(bus()->state, BRCMF_BUS_UP);
	EXPECT_FALSE(bus()->host_wake_available);
	std::vector<uint8_t> bin = firmware_file("brcm/brcmfmac4375b1-pcie.bin");
	std::vector<uint8_t> clm = firmware_file("brcm/brcmfmac4375b1-pcie.clm_blob");
	ASSERT_FALSE(bin.empty());
	EXPECT_TRUE(log_has("brcmfmac: brcmf_pcie_prepare_fw_request: using brcm/brcmfmac4375b1-pcie for chip "
			    "BCM4375/1, RAM 0x1f0000 at 0x170000"));
	EXPECT_TRUE(log_has("brcmfmac: brcmf_pcie_setup: brcm/brcmfmac4375b1-pcie.bin: " + std::to_string(bin.size()) +
			    " bytes, brcm/brcmfmac4375b1-pcie.clm_blob: " + std::to_string(clm.size()) + " bytes"));
	EXPECT_TRUE(log_has("brcmfmac: brcmf_pcie_setup: firmware ready: shared area at 0035f800, version 7, "
			    "flags 12000007"));
	// what the chip saw: the image at its RAM base, a seed, the host ready
	EXPECT_TRUE(std::equal(bin.begin(), bin.end(), chip->ram()));
	EXPECT_TRUE(chip->firmware_running());
	EXPECT_EQ(chip->seed().size(), 0x100u);
	EXPECT_TRUE(chip->host_ready());
	EXPECT_EQ(chip->ram_word(chip->shared_address() + 0x54), 0x801407u);
	EXPECT_EQ(devinfo()->shared.tcm_base_address, chip->shared_address());
	EXPECT_NE(interrupts_line("brcmf_pcie_intr"), "");
	EXPECT_EQ(interrupts_line("brcmf_host_wake"), "");
}

TEST_F(Brcmfmac, TheSeedComesFromTheRunsRandomBytes)
{
	start("");
	std::vector<uint8_t> first = chip->seed();
	ASSERT_EQ(first.size(), 0x100u);
	ASSERT_EQ(vesk::rmmod("radiolane"), 0);
	ASSERT_EQ(vesk::modprobe("radiolane"), 0);
	machine().run_for(200'000'000);
	ASSERT_TRUE(chip->firmware_running());
	EXPECT_NE(chip->seed(), first);
}

// The host capability word follows the shared area's version and flags; the
// chip model reports a wrong one.
TEST_F(Brcmfmac, SharedAreaVersions)
{
	struct Case {
		const char *version, *flags;
		bool up;
		uint32_t host_cap;
	} cases[] = {
		{"5", "0x12000000", true, 0},
		{"6", "0x2000000", true, 0x801006},
		{"7", "0x12000000", true, 0x801407},
		{"4", "0x12000000", false, 0},
		{"8", "0x12000000", false, 0},
	};
	bool first = true;
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string("version ") + c.version);
		if (!first) {
			TearDown();
			SetUp();
		}
		first = false;
		start("", {{CHIP, "shared_version", c.version}, {CHIP, "shared_flags", c.flags}});
		EXPECT_EQ(bus() != nullptr, c.up);
		if (c.up) {
			EXPECT_EQ(chip->ram_word(chip->shared_address() + 0x54), c.host_cap);
			EXPECT_EQ(chip->host_ready(), std::string(c.flags) == "0x12000000");
		} else {
			EXPECT_TRUE(log_has(std::string("brcmfmac: brcmf_pcie_init_share_ram_info: Unsupported PCIE version ") +
					    c.version));
			EXPECT_TRUE(log_has("brcmfmac: brcmf_pcie_setup: Dongle setup failed"));
			EXPECT_EQ(dma_in_use(), dma_before);
			EXPECT_EQ(interrupts_line("brcmf_pcie_intr"), "");
		}
	}
}

TEST_F(Brcmfmac, AFirmwareThatNeverComesUpUnbindsTheDevice)
{
	start("host_wake=gpa2:3", {{CHIP, "fw_boot_ms", "-1"}}, 6'000'000'000ull);
	EXPECT_TRUE(log_has("brcmfmac: brcmf_pcie_download_fw: Invalid shared RAM address 0x00000000"));
	EXPECT_EQ(bus(), nullptr);
	ASSERT_NE(pdev(), nullptr);
	EXPECT_EQ(pdev()->dev.driver, nullptr);
	expect_no_line();
	EXPECT_EQ(dma_in_use(), dma_before);
}

// The parameter's forms: what is set up, what is refused, and what the
// kernel's GPIO and interrupt layers refuse.
TEST_F(Brcmfmac, HostWakeParameter)
{
	struct Case {
		const char *value;
		std::vector<vesk::handset::KnobSetting> knobs;
		std::vector<std::string> lines; // exactly, in the log
		bool set_up;
	};
	const std::string expected = "brcmfmac: brcmf_pcie_host_wake_setup: host_wake=";
	auto refused = [&](const std::string &v) {
		return std::vector<std::string>{expected + v + ": expected <gpiochip label>:<line>"};
	};
	auto drops = [&](const std::string &v, int err) {
		return expected + v + ": " + std::to_string(err) + ", the link drops in suspend";
	};
	const Case cases[] = {
		{"gpa2:3", {}, {"brcmfmac: brcmf_pcie_host_wake_setup: host wake on gpa2:3 (IRQ "}, true},
		{"gpa2:03", {}, {}, true}, // octal
		{"gpa2:0x3", {}, {}, true},
		{"", {}, {}, false},
		{"gpa2", {}, refused("gpa2"), false},
		{":3", {}, refused(":3"), false},
		{"gpa2:x", {}, refused("gpa2:x"), false},
		{"gpa2:", {}, refused("gpa2:"), false},
		{"gpa2:-1", {}, refused("gpa2:-1"), false},
		{"gpa2:65539", {}, refused("gpa2:65539"), false}, // would be line 3 in 16 bits
		{"my:chip:3",
		 {},
		 {"brcmfmac 0000:01:00.0: cannot find GPIO chip my:chip, deferring", drops("my:chip:3", -517)},
		 false},
		{"gpa2:0x1f",
		 {},
		 {"brcmfmac 0000:01:00.0: requested GPIO 0 (31) is out of range [0..7] for chip gpa2",
		  drops("gpa2:0x1f", -22)},
		 false},
		{"gpa2:010",
		 {},
		 {"brcmfmac 0000:01:00.0: requested GPIO 0 (8) is out of range [0..7] for chip gpa2",
		  drops("gpa2:010", -22)},
		 false},
		{"gpq0:1", {}, {drops("gpq0:1", -6)}, false},  // no interrupt on this bank
		{"gpg0:2", {}, {drops("gpg0:2", -6)}, false},  // an interrupt that cannot wake
		{"gpa2:3", {{CHIP, "pme_d3hot", "0"}}, {drops("gpa2:3", -22)}, false}, // not a wakeup source
	};
	bool first = true;
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string("host_wake=") + c.value);
		if (!first) {
			TearDown();
			SetUp();
		}
		first = false;
		start(std::string("host_wake=") + c.value, c.knobs);
		ASSERT_NE(bus(), nullptr);
		for (const auto &l : c.lines) {
			if (l.back() == ' ')
				EXPECT_EQ(count(l), 1u) << l;
			else
				EXPECT_TRUE(log_has(l)) << l;
		}
		EXPECT_EQ(count("host_wake="), c.set_up || c.lines.empty() ? 0u : 1u);
		EXPECT_EQ(bus()->host_wake_available, c.set_up);
		EXPECT_EQ(host_wake_irq() > 0, c.set_up);
		if (c.set_up) {
			int irq = host_wake_irq();
			EXPECT_TRUE(log_has("brcmfmac: brcmf_pcie_host_wake_setup: host wake on " + std::string(c.value) +
					    " (IRQ " + std::to_string(irq) + ")"));
			EXPECT_NE(gpiochip_is_requested(gpa2_chip(), 3), nullptr);
			EXPECT_EQ(vesk::irq::disable_depth((unsigned)irq), 1u); // requested, not enabled
			EXPECT_EQ(vesk::irq::wake_depth((unsigned)irq), 1u);
			EXPECT_TRUE(device_may_wakeup(&pdev()->dev));
			EXPECT_NE(interrupts_line("brcmf_host_wake").find(" 0     gpa2   3 Level     brcmf_host_wake"),
				  std::string::npos)
				<< interrupts_line("brcmf_host_wake");
		} else {
			expect_no_line();
		}
	}
}

// idle -> armed -> fired -> idle, and idle -> armed -> idle.
TEST_F(Brcmfmac, TheLineIsArmedOnlyAcrossD3WithWakeOnWlan)
{
	start();
	int irq = host_wake_irq();
	ASSERT_GT(irq, 0);
	auto &s = vesk::sched();

	// wake-on-WLAN off (user space cleared the default): D3 leaves the line idle
	ASSERT_EQ(nl80211_set_wowlan(wiphy(), nullptr), 0);
	int depth_in_sleep = -1;
	s.add_event(s.now() + 100'000'000, vesk::EventClass::Hardware,
		    [&] { depth_in_sleep = (int)vesk::irq::disable_depth((unsigned)irq); });
	ASSERT_EQ(freeze(300), 0);
	EXPECT_EQ(depth_in_sleep, 1);
	EXPECT_EQ(chip->host_mailbox(), (std::vector<uint32_t>{0x1, 0x10})); // D3 inform, D0 inform

	// on through the bus operation: armed in D3, disarmed at D3 exit
	bus()->ops->wowl_config(&pdev()->dev, true);
	int armed_in_sleep = -1;
	s.add_event(s.now() + 100'000'000, vesk::EventClass::Hardware, [&] {
		depth_in_sleep = (int)vesk::irq::disable_depth((unsigned)irq);
		armed_in_sleep = atomic_read(&devinfo()->host_wake_armed);
	});
	ASSERT_EQ(freeze(300), 0);
	EXPECT_EQ(depth_in_sleep, 0);
	EXPECT_EQ(armed_in_sleep, 1);
	EXPECT_EQ(vesk::irq::disable_depth((unsigned)irq), 1u);
	EXPECT_EQ(atomic_read(&devinfo()->host_wake_armed), 0);

	// a wake by the chip: the handler disables the line; the resume has nothing left to disable
	uint64_t start_ns = s.now();
	s.add_event(s.now() + 100'000'000, vesk::EventClass::Hardware, [&] { EXPECT_TRUE(chip->signal_host_wake()); });
	ASSERT_EQ(freeze(5000), 0);
	EXPECT_LT(s.now() - start_ns, 1'000'000'000ull);
	EXPECT_EQ(vesk::User().read_file("/sys/power/pm_wakeup_irq"), std::to_string(irq) + "\n");
	EXPECT_EQ(vesk::irq::disable_depth((unsigned)irq), 1u);
	EXPECT_EQ(atomic_read(&devinfo()->host_wake_armed), 0);
	EXPECT_FALSE(chip->host_wake_level()); // dropped at D0 inform
	EXPECT_FALSE(chip->in_d3());
	// the level stayed high until D0, yet the handler ran once
	char head[32];
	snprintf(head, sizeof(head), "%3d:          1 ", irq);
	EXPECT_EQ(interrupts_line("brcmf_host_wake").find(head), 0u) << interrupts_line("brcmf_host_wake");
	EXPECT_EQ(bus()->state, BRCMF_BUS_UP);
}

// The D3 ack comes through the interrupt thread, which unmasks the mailbox
// again; whatever the schedule, the mask survives D3 and the resume is hot.
TEST_F(Brcmfmac, EverySchedulesD3EndsInAHotResume)
{
	for (uint64_t seed = 1; seed <= 12; seed++) {
		SCOPED_TRACE("seed " + std::to_string(seed));
		TearDown();
		shake_seed = seed;
		SetUp();
		start();
		ASSERT_EQ(freeze(300), 0);
		EXPECT_EQ(count("failed to resume"), 0u);
		EXPECT_EQ(chip->host_mailbox(), (std::vector<uint32_t>{0x1, 0x10})); // D3 inform, D0 inform
		ASSERT_NE(bus(), nullptr);
		EXPECT_EQ(bus()->state, BRCMF_BUS_UP);
	}
}

TEST_F(Brcmfmac, AD3InformWithoutAckFailsTheSuspendUnarmed)
{
	start("host_wake=gpa2:3", {{CHIP, "d3_ack_never", "1"}});
	int irq = host_wake_irq();
	bus()->ops->wowl_config(&pdev()->dev, true);
	EXPECT_NE(freeze(5000), 0);
	EXPECT_TRUE(log_has("brcmfmac: brcmf_pcie_pm_enter_D3: Timeout on response for entering D3 substate"));
	EXPECT_EQ(vesk::irq::disable_depth((unsigned)irq), 1u);
	EXPECT_EQ(atomic_read(&devinfo()->host_wake_armed), 0);
	EXPECT_EQ(bus()->state, BRCMF_BUS_UP);
}

TEST_F(Brcmfmac, DeepSleepRequestsAreAcknowledged)
{
	start("");
	chip->send_to_host(vesk::hw::Bcm4375::D2H_DS_ENTER_REQ);
	machine().run_for(10'000'000);
	EXPECT_EQ(chip->host_mailbox(), (std::vector<uint32_t>{0x2}));
	EXPECT_EQ(vesk::irq::unhandled(pdev()->irq), 0u);
}

TEST_F(Brcmfmac, AFailedProbeReleasesTheLine)
{
	boot();
	chip = vesk::handset::wifi_chip(machine());
	dma_before = dma_in_use();
	ASSERT_EQ(vesk::modprobe("brcmfmac", "host_wake=gpa2:3"), 0);
	bool armed = true;
	vesk::mm::set_failslab([&](size_t size) {
		// the core record, allocated after the line is set up
		if (size != sizeof(struct brcmf_pub) || !armed || count("host wake on gpa2:3") == 0)
			return false;
		armed = false;
		return true;
	});
	ASSERT_EQ(vesk::modprobe("radiolane"), 0);
	machine().run_for(200'000'000);
	vesk::mm::set_failslab(nullptr);
	ASSERT_FALSE(armed);
	EXPECT_TRUE(log_has("brcmfmac: brcmf_pcie_probe: failed 14e4:4475"));
	EXPECT_TRUE(log_has("brcmfmac 0000:01:00.0: probe with driver brcmfmac failed with error -12"));
	EXPECT_EQ(bus(), nullptr);
	expect_no_line();
	EXPECT_EQ(dma_in_use(), dma_before);

	// nothing left in the way of the next probe
	ASSERT_EQ(device_attach(&pdev()->dev), 1);
	machine().run_for(200'000'000);
	ASSERT_NE(bus(), nullptr);
	EXPECT_TRUE(bus()->host_wake_available);
	EXPECT_EQ(count("host wake on gpa2:3"), 2u);
}

TEST_F(Brcmfmac, RemovalReleasesEverything)
{
	start();
	ASSERT_NE(bus(), nullptr);
	int irq = host_wake_irq();
	ASSERT_GT(irq, 0);
	EXPECT_EQ(vesk::irq::wake_depth((unsigned)irq), 1u);
	ASSERT_GT(dma_in_use(), dma_before);
	ASSERT_EQ(vesk::rmmod("brcmfmac"), 0);
	expect_no_line();
	EXPECT_EQ(vesk::irq::wake_depth((unsigned)irq), 0u);
	EXPECT_EQ(interrupts_line("brcmf_pcie_intr"), "");
	EXPECT_EQ(dma_in_use(), dma_before);
	EXPECT_EQ(pdev()->dev.driver, nullptr);
	// and it all comes back
	ASSERT_EQ(vesk::modprobe("brcmfmac", "host_wake=gpa2:3"), 0);
	machine().run_for(200'000'000);
	ASSERT_NE(bus(), nullptr);
	EXPECT_TRUE(bus()->host_wake_available);
	// the new line is on the wake list once, and idle until a D3 arms it
	irq = host_wake_irq();
	ASSERT_GT(irq, 0);
	EXPECT_EQ(vesk::irq::wake_depth((unsigned)irq), 1u);
	EXPECT_EQ(vesk::irq::disable_depth((unsigned)irq), 1u);
}

// What the handset's run shows of the link: the config spaces as lspci prints
// them, and the decoded view with the driver the alias loaded.
TEST_F(Brcmfmac, TheDumpShowsTheLinkAsUserSpaceFindsIt)
{
	boot();
	ASSERT_EQ(vesk::modprobe("radiolane"), 0);
	machine().run_for(200'000'000);
	ASSERT_NE(bus(), nullptr);
	std::string path = std::filesystem::temp_directory_path() / ("pci-" + std::to_string(getpid()) + ".dump");
	std::string err;
	vesk::User user;
	std::vector<std::string> lines = vesk::handset::write_pci_dump(user, path, err);
	EXPECT_EQ(err, "");
	std::ifstream in(path);
	std::string dump{std::istreambuf_iterator<char>(in), {}};
	std::remove(path.c_str());
	// the endpoint's header line and its first row, from the sysfs config file
	EXPECT_NE(dump.find("\n01:00.0 0280: 14e4:4475 (rev 01)\n00: e4 14 75 44 06 00 10 00 01 00 80 02 00 00 00 00\n"),
		  std::string::npos)
		<< dump;
	EXPECT_EQ(dump.rfind("00:00.0 0604: 144d:ecec (rev 01)\n", 0), 0u);
	char irq_line[96];
	snprintf(irq_line, sizeof(irq_line), "0000:01:00.0: 14e4:4475 class 028000 rev 01, IRQ %u", pdev()->irq);
	for (const std::string &want : {std::string(irq_line),
				       std::string("0000:01:00.0: BAR0 memory at 1c000000 (64-bit, size 32K)"),
				       std::string("0000:01:00.0: BAR2 memory at 1c400000 (64-bit, size 4M)"),
				       std::string("0000:01:00.0: driver brcmfmac, modalias "
						   "pci:v000014E4d00004475sv0000144Dsd00000001bc02sc80i00"),
				       std::string("0000:01:00.0: PM: PME from D3hot, PME disabled, now D0"),
				       std::string("0000:01:00.0: link Gen2 x1 (capable of Gen2 x1)"),
				       std::string("0000:00:00.0: link Gen2 x1 (capable of Gen2 x1)")})
		EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want;
}

} // namespace
