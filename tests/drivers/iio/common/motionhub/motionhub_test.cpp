// motionhub: probe, the hub's boot with its patch, the service thread and
// its recovery, as the BCM4775 model and the kernel log show them.
#include "motionhub_fixture.h"

#include <linux/platform_device.h>

#include "clk/clk_internal.h"
#include "lib/fault_inject.h"
#include "mm/failslab.h"
#include "mm/io_maps.h"

namespace {

using namespace motionhub_test;

// The controller's clocks as the diagnostic line shows them.
std::string clock_text(bool on)
{
	// When the clocks are off, every rate in the line gets " off" after it. Both SPI gate clocks
	// share the same parent chain, `tail`. For on=true the result begins " | gout_peric0_spi_pclk
	// 100000000 < dout_peric0_ip 100000000 < dout_shared0_div2 200000000 < pll_shared0 400000000 |
	// gout_peric0_spi_sclk …".
	std::string off = on ? "" : " off";
	std::string tail = " < dout_peric0_ip 100000000" + off + " < dout_shared0_div2 200000000" + off +
			   " < pll_shared0 400000000" + off;
	return " | gout_peric0_spi_pclk 100000000" + off + tail + " | gout_peric0_spi_sclk 100000000" + off + tail;
}

// The patch with the last digit of its blob left out.
std::string short_by_a_digit(std::string text)
{
	// The last '>' in the patch text closes the Blob record. Searching back from it finds the last
	// hex digit, which is erased. If the text has no hex digit at all, find_last_of gives npos and
	// erase throws std::out_of_range.
	size_t end = text.rfind('>');
	size_t digit = text.find_last_of("0123456789ABCDEF", end);
	return text.erase(digit, 1);
}

TEST_F(Motionhub, BootsTheHubWithItsPatchAndInitialisesIt)
{
	// Three simulated seconds are enough for power-up, the patch download, the jump into the
	// patched firmware and the initialisation table to finish.
	start();
	run_ms(3000);
	EXPECT_TRUE(log_has("motionhub spi3.0: hub firmware 545126 (rev 1207) running, sensors 0x291")) << dmesg();
	EXPECT_EQ(hub->mode(), Bcm4775::Mode::firmware);
	EXPECT_EQ(hub->power_ups(), 1u);
	EXPECT_EQ(hub->jumps(), 1u);
	EXPECT_EQ(hub->patch_bytes(), 24u * 1024);
	ASSERT_FALSE(hub->commands().empty());
	EXPECT_EQ(hub->commands().front().cmd, 0x0f);
	EXPECT_EQ(hub->time_syncs_ns().size(), 1u);
}


// One row per boot failure: a knob that breaks the hub or a patch text that breaks the download,
// the log lines that failure must produce, and how far the boot gets.
struct BootCase {
	const char *what;
	std::vector<vesk::handset::KnobSetting> knobs;
	// std::nullopt leaves no patch file at all, so the firmware request fails.
	std::optional<std::string> patch;
	std::vector<std::string> messages; // each logged once per attempt
	unsigned power_ups;                // attempts that reached the hub
	// Whether the hub ends up running despite the logged message, which makes the message a
	// warning rather than a failure.
	bool boots;
};

// MotionhubPatch supplies patch_text, which start() uses as the patch file's contents; the
// parameter supplies the row.
class MotionhubBoot : public MotionhubPatch, public ::testing::WithParamInterface<BootCase> {};

TEST_P(MotionhubBoot, EachFailureShowsItsMessageInEveryAttemptUntilTheThreadGivesUp)
{
	const BootCase &c = GetParam();
	patch_text = c.patch;
	start(c.knobs);
	// Twelve seconds leave room for all three attempts and the give-up of a failing row.
	run_ms(12000);
	// A row that boots succeeds on its first attempt, so its message appears once. A failing row
	// repeats it on each of the three attempts before the thread gives up.
	unsigned attempts = c.boots ? 1 : 3;
	for (const auto &m : c.messages)
		EXPECT_EQ(log_matching(m).size(), attempts) << m << "\n" << dmesg();
	EXPECT_EQ(hub->power_ups(), c.power_ups);
	EXPECT_EQ(running(), c.boots);
	EXPECT_EQ(gave_up(), c.boots ? 0u : 1u);
	if (!c.boots) {
		EXPECT_TRUE(log_has("motionhub spi3.0: giving up after 3 boot attempts, trying again after the next resume"));
		// The driver may log nothing else: a row with one message gives 3 * 1 + 1 = 4 lines, three
		// failures plus the give-up line.
		EXPECT_EQ(log_matching("motionhub spi3.0:").size(), 3 * c.messages.size() + 1) << dmesg();
	}
}

// Rows with power_ups 0 fail while the patch is being loaded or parsed, before the hub is powered.
// Rows with 3 power the hub on every attempt. Rows with 1 boot on the first attempt.
const BootCase boot_cases[] = {
		BootCase{"no_patch", {}, std::nullopt,
			 {"Direct firmware load for brcm/motionhub.patch failed with error -2"}, 0, false},
		BootCase{"short_blob", {}, short_by_a_digit(patch({200}, 400)),
			 {"motionhub spi3.0: patch blob is 432 bytes, header says 433"}, 0, false},
		BootCase{"wrong_asic", {{"hub", "asic_version", "0x4775a0"}}, patch(),
			 {"motionhub spi3.0: asic 0x4775a0, patch is for 0x4775b1"}, 3, false},
		BootCase{"silent_rom", {{"hub", "rom_silent", "1"}}, patch(),
			 {"motionhub spi3.0: ROM does not answer: -5"}, 3, false},
		BootCase{"mcu_resp_low", {{"hub", "mcu_resp_after_pulses", "6"}}, patch(),
			 {"motionhub spi3.0: no MCU_RESP, continuing"}, 1, true},
		BootCase{"dropped_frame", {{"hub", "drops_reliable_frame", "3"}}, patch(),
			 {"motionhub spi3.0: patch download failed: -110"}, 3, false},
		BootCase{"record_of_three", {}, std::string("<AsicVersion=0x4775b1><PatchAddress=0x100000>"
							    "<BlobLength=6><Blob=F1 0300 00001000>"),
			 {"motionhub spi3.0: patch download failed: -22"}, 3, false},
		BootCase{"crashing_patch", {{"hub", "patch_crashes", "1"}}, patch(),
			 {"motionhub spi3.0: patched firmware does not answer: -5"}, 3, false},
		BootCase{"other_version", {{"hub", "fw_version", "545127"}}, patch(),
			 {"motionhub spi3.0: firmware version 545127, expected 545126"}, 1, true},
		BootCase{"wrong_whoami", {{"hub", "whoami", "0x54"}}, patch(),
			 {"motionhub spi3.0: WHOAMI 0x54, expected 0x55"}, 3, false},
		BootCase{"silent_init_command", {{"hub", "ssp_ignores_cmd", "0xf4"}}, patch(),
			 {"motionhub spi3.0: init cmd 0xf4: -110"}, 3, false},
};

// The generator names each instance after the row's `what`, so a failure reads as, for example,
// Table/MotionhubBoot.…/wrong_asic.
INSTANTIATE_TEST_SUITE_P(Table, MotionhubBoot, ::testing::ValuesIn(boot_cases),
			 [](const auto &info) { return std::string(info.param.what); });

TEST_F(Motionhub, TheHubReceivesTheInitialisationTableInOrder)
{
	start();
	run_ms(3000);
	ASSERT_TRUE(running());
	using C = Bcm4775::SspCommand;
	// The vector comparison needs every command, in this order and with no extra one before,
	// between or after them. It covers each entry's command byte, flag, length and payload.
	const std::vector<C> expected = {
		{0x0f, false, 1, {}},
		{0xb6, true, 2, {0x00, 0x1a}},
		{0xf1, true, 3, {0x07, 0x07, 0x07}},
		{0xec, true, 1, {0x00}},
		{0xf4, false, 8, {}},
		{0x01, false, 3, {}},
		{0xfd, true, 27, {0x86, 0x54, 0x5b, 0x3f, 0xed, 0xde, 0x00, 0x45, 0xd2, 0x36, 0x98, 0x7b, 0xf0, 0xa4,
				  0x00, 0xf9, 0xff, 0x1e, 0x3e, 0x29, 0xbe, 0xfc, 0x5f, 0xfd, 0x0a, 0xb8, 0xf9}},
		{0x46, true, 13, {0x01, 0x05, 0x26, 0xfe, 0xc0, 0x02, 0x8e, 0x06, 0x22, 0x01, 0xa1, 0xf8, 0x9e}},
		{0xb3, true, 4, {0x1a, 0x04, 0x21, 0x04}},
		{0xf0, false, 4, {}},
		{0xe1, false, 1, {}},
		{0x91, true, 8, {0x00, 0x00, 0x00, 0x00, 0x51, 0x26, 0x00, 0x00}},
		{0x96, true, 1, {0x00}},
		{0xcd, true, 12, {0x00, 0x96, 0x00, 0x00, 0xe9, 0xe0, 0xff, 0xff, 0x88, 0xf0, 0xff, 0xff}},
		{0xce, true, 6, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
		{0xf2, true, 8, {0x00, 0x00, 0x00, 0x00, 0x3f, 0xf0, 0x00, 0x00}},
		{0x49, true, 28, {0x88, 0xfc, 0xff, 0xff, 0xd9, 0x00, 0x00, 0x00, 0x44, 0xfe, 0xff, 0xff, 0x5b, 0x04,
				  0x00, 0x00, 0x59, 0x0e, 0x00, 0x00, 0x58, 0x04, 0x00, 0x00, 0x5a, 0x05, 0x00, 0x00}},
		{0xdb, true, 0, {}},
	};
	EXPECT_EQ(hub->commands(), expected);
}

TEST_F(MotionhubPatch, RecordsOf200BytesGoFourToAPacketAndAtMostEightPacketsAreInFlight)
{
	// The patch text is sized so that the image, header included, is 200 * 64 = 12800 bytes, that
	// is sixty-four 200-byte records.
	patch_text = patch({200}, 200 * 64 - img::IMAGE_HEADER);
	// A lazy hub that lets sixteen frames or 50 ms gather before it acknowledges them.
	start({{"hub", "acks_every", "16"}, {"hub", "ack_delay_ms", "50"}});
	run_ms(3000);
	ASSERT_TRUE(running()) << dmesg();
	std::vector<std::vector<size_t>> packets;
	size_t most_in_flight = 0;
	// reliable_frames() records, for each frame, its item sizes and how many frames were still
	// unacknowledged when it was sent.
	for (const auto &f : hub->reliable_frames()) {
		if (f.item_sizes.size() == 1 && f.item_sizes[0] == 2)
			continue; // a version request
		packets.push_back(f.item_sizes);
		// Because the hub holds back its acknowledgements, the driver's window is the only limit
		// here. The maximum must reach 8 exactly, which shows the window is both filled and
		// respected.
		most_in_flight = std::max(most_in_flight, f.unacknowledged);
	}
	// 64 records at four per packet make 16 packets, each item 209 bytes: a 200-byte record plus
	// nine.
	EXPECT_EQ(packets, std::vector<std::vector<size_t>>(16, std::vector<size_t>(4, 209)));
	EXPECT_EQ(most_in_flight, 8u);
	EXPECT_EQ(hub->patch_bytes(), 200u * 64);
}


TEST_F(Motionhub, AHubThatKeepsHostReqHighGetsThirtyTwoReadsAPass)
{
	start({{"hub", "host_req_stuck_high", "1"}});
	run_until_booted(1);
	ASSERT_TRUE(running());
	// Reads made while the boot settles are left out of the count.
	run_ms(500);
	uint64_t before = hub->ssi_polls();
	run_ms(5000);
	uint64_t reads = hub->ssi_polls() - before;
	// One pass a second (the interrupt's 1000 ms wait), each cut at 32 reads.
	EXPECT_EQ(reads % 32, 0u) << reads;
	// Five seconds at one pass a second give about five passes of 32 reads. Allowing four to six
	// covers where the window falls relative to the passes.
	EXPECT_GE(reads, 4u * 32);
	EXPECT_LE(reads, 6u * 32);
}

TEST_F(Motionhub, NineFailedReadsAreForgivenTheTenthResetsAndReboots)
{
	start();
	run_until_booted(1);
	ASSERT_TRUE(running());
	set("spi", "stalls", "1");
	// Nine failures stay under the limit, so the hub must not be reset.
	run_until_stalled(9);
	set("spi", "stalls", "0");
	// After 1.5 s the next pass succeeds and logs how many failures came before it.
	run_ms(1500);
	EXPECT_TRUE(log_has("motionhub spi3.0: transfers work again after 9 failed")) << dmesg();
	EXPECT_TRUE(log_matching("SPI transfers failing").empty());
	// The first failure of the run said what the controller looked like.
	auto diag = log_matching("first failed transfer");
	ASSERT_EQ(diag.size(), 1u);
	// The elapsed time varies from run to run, so it is read back from the log before the line is
	// compared exactly.
	long long ms = number_before(" ms after resume: rpm");
	std::string head = "motionhub spi3.0: first failed transfer " + std::to_string(ms) +
			   " ms after resume: rpm 0 (suspend 0, resume 0) use 0";
	ASSERT_EQ(diag[0].substr(0, head.size()), head);
	// Ten registers, each " OO=VVVVVVVV", then the clocks.
	std::string regs = diag[0].substr(head.size(), diag[0].size() - head.size() - clock_text(true).size());
	ASSERT_EQ(regs.size(), 10u * 12) << diag[0];
	size_t i = 0;
	// Only the offsets and their order are checked; the register values are not.
	for (const char *off : {"00", "04", "08", "0c", "10", "14", "20", "28", "c4", "c8"}) {
		EXPECT_EQ(regs.substr(i, 4), std::string(" ") + off + "=") << regs;
		i += 12;
	}
	EXPECT_EQ(diag[0].substr(diag[0].size() - clock_text(true).size()), clock_text(true)) << diag[0];

	set("spi", "stalls", "1");
	// The stall count is cumulative, so 19 means ten new failures after the recovery: the limit is
	// reached.
	run_until_stalled(9 + 10);
	set("spi", "stalls", "0");
	run_ms(1100); // the next pass
	EXPECT_TRUE(log_has("motionhub spi3.0: SPI transfers failing, resetting the bus and the hub"));
	// A new run of failures logs its own diagnostic line, which makes two in all.
	EXPECT_EQ(log_matching("first failed transfer").size(), 2u);
	// Another 2.8 s pass and the hub has still been powered only once.
	run_ms(2800);
	EXPECT_EQ(hub->power_ups(), 1u); // a 3 s pause first
	run_until_booted(2);
	EXPECT_EQ(hub->power_ups(), 2u);
	EXPECT_EQ(boots(), 2u);
}

TEST_F(Motionhub, AFailureWithinTwoSecondsOfAResumeRebootsTheHubAndHoldsTheSystemAwake)
{
	start();
	run_until_booted(1);
	ASSERT_EQ(sleep(100), 0);
	run_ms(50);
	EXPECT_EQ(hub->resume_commands(), 1u);
	// The raw byte makes the hub ask for service while transfers stall. The failure therefore
	// lands about 1.5 to 1.7 s after the resume, inside the two-second window.
	at(1450, [this] {
		set("spi", "stalls", "1");
		hub->queue_raw({0x5a});
	});
	run_ms(1600);
	set("spi", "stalls", "0");
	// The reboot message gives the time since resume, the resume count and how many reboots those
	// resumes have caused.
	long long ms = number_before(" ms after resume 1 (1 of them so far), rebooting the hub");
	EXPECT_GE(ms, 1500);
	EXPECT_LT(ms, 1700);
	EXPECT_EQ(log_matching("first failed transfer").size(), 1u);
	// The wakeup source holds the system until the hub has booted again.
	uint64_t held = count_read_ms();
	EXPECT_EQ(boots(), 2u);
	// The hold covers the 3 s pause before powering up again plus the boot itself, so it lies
	// between 3 and 6 s.
	EXPECT_GE(held, 3000u);
	EXPECT_LE(held, 6000u);
	// A second read straight away gives 0, so the source is no longer held once the hub has
	// booted.
	EXPECT_EQ(count_read_ms(), 0u);
}

TEST_F(Motionhub, AFailureLaterThanTwoSecondsAfterAResumeOnlyLogsTheDiagnosticLine)
{
	start();
	run_until_booted(1);
	ASSERT_EQ(sleep(100), 0);
	// The failure at 2.5 to 2.7 s falls outside the two-second window. It must log the diagnostic
	// line only, hold no wakeup source and leave the hub powered.
	at(2450, [this] {
		set("spi", "stalls", "1");
		hub->queue_raw({0x5a});
	});
	run_ms(2700);
	set("spi", "stalls", "0");
	long long ms = number_before(" ms after resume: rpm");
	EXPECT_GE(ms, 2500);
	EXPECT_LT(ms, 2700);
	EXPECT_TRUE(log_matching("rebooting the hub").empty());
	EXPECT_EQ(count_read_ms(), 0u);
	// Once stalls stop, the next pass succeeds and reports the recovery, with no power cycle.
	run_ms(1500);
	EXPECT_FALSE(log_matching("motionhub spi3.0: transfers work again after").empty());
	EXPECT_EQ(hub->power_ups(), 1u);
}

TEST_F(Motionhub, AControllerStuckAfterResumeFailsTheResumeCommandAndTheHubIsRebooted)
{
	// The controller starts stalling 500 ms after each resume.
	start({{"spi", "stalls_after_resume_ms", "500"}});
	run_until_booted(1);
	ASSERT_EQ(sleep(100), 0);
	// By 700 ms the failed resume command has produced both the diagnostic line and the reboot
	// message.
	run_ms(700);
	EXPECT_EQ(log_matching("first failed transfer").size(), 1u);
	EXPECT_FALSE(log_matching("ms after resume 1 (1 of them so far), rebooting the hub").empty()) << dmesg();
	run_until_booted(2);
	EXPECT_EQ(hub->power_ups(), 2u);
}

TEST_F(Motionhub, TheDiagnosticLineOfASuspendedControllerLeavesOutItsRegisters)
{
	start();
	run_until_booted(1);
	// The controller's runtime PM says suspended and cannot resume it.
	struct device *ctl = controller();
	// pm_runtime_set_suspended only changes the status while runtime PM is disabled, so it is
	// disabled first.
	pm_runtime_disable(ctl);
	pm_runtime_set_suspended(ctl);
	hub->queue_raw({0x5a});
	run_ms(100);
	// The order is reversed to restore the controller: it is marked active while still disabled,
	// then re-enabled.
	pm_runtime_set_active(ctl);
	pm_runtime_enable(ctl);
	auto diag = log_matching("first failed transfer");
	ASSERT_EQ(diag.size(), 1u) << dmesg();
	long long ms = number_before(" ms after resume: rpm");
	// rpm 2 is the kernel's RPM_SUSPENDED. The line says "(not active)" and leaves out the
	// register dump, but still lists the clocks.
	EXPECT_EQ(diag[0], "motionhub spi3.0: first failed transfer " + std::to_string(ms) +
				   " ms after resume: rpm 2 (suspend 0, resume 0) use 0 (not active)" + clock_text(true));
}

TEST_F(Motionhub, AGivenUpHubIsBootedAgainAfterTheNextResumeAndHoldsNothingMeanwhile)
{
	start({{"hub", "rom_silent", "1"}});
	// With a silent ROM, three attempts fail and the thread gives up within six seconds. A
	// given-up hub holds no wakeup source.
	run_ms(6000);
	ASSERT_EQ(gave_up(), 1u);
	EXPECT_EQ(count_read_ms(), 0u);
	set("hub", "rom_silent", "0");
	// Clearing the fault is not enough: with no resume the thread stays given up, so boots() is
	// still 0.
	run_ms(5000);
	EXPECT_EQ(boots(), 0u);
	ASSERT_EQ(sleep(100), 0);
	run_until_booted(1);
	EXPECT_EQ(boots(), 1u);
	// Three failed attempts plus the boot after the resume make four power-ups.
	EXPECT_EQ(hub->power_ups(), 4u);
}

TEST_F(Motionhub, TimeOutsOfFailedAttemptsDoNotRebootAHubThatHasJustBooted)
{
	const std::string accel_x = "/sys/bus/iio/devices/iio:device0/in_accel_x_raw";
	std::string out;
	start();
	run_until_booted(1);
	ASSERT_TRUE(running());
	// The sensor firmware goes silent: three reads time out, the hub is
	// rebooted, and every attempt's first command (WHOAMI) times out too:
	// three in a row by the give-up, with no answer in between.
	set("hub", "ssp_stops_answering", "1");
	// Each of three reads times out; the third leads to the hub being rebooted.
	for (int i = 0; i < 3; i++)
		ASSERT_EQ(vesk::User().read_file(accel_x, &out), -ETIMEDOUT);
	// The loop polls in 10 ms steps for up to 15 s while the reboot attempts fail and the thread
	// gives up.
	for (int i = 0; i < 1500 && !gave_up(); i++)
		run_ms(10);
	ASSERT_EQ(gave_up(), 1u);
	ASSERT_EQ(log_matching("hub stopped answering").size(), 1u);
	// The first boot plus three failed reboot attempts make four power-ups.
	ASSERT_EQ(hub->power_ups(), 4u);
	set("hub", "ssp_stops_answering", "0");
	ASSERT_EQ(sleep(100), 0);
	// Between the sensor core's start and its first answer a reader's command
	// is lost: one time-out of this attempt, not a fourth in a row.
	for (int i = 0; i < 3000 && !(hub->power_ups() == 5 && hub->sensor_core_requested()); i++)
		run_ms(1);
	ASSERT_TRUE(hub->sensor_core_requested());
	ASSERT_FALSE(hub->sensor_core_running());
	// The read's command is lost inside that window and times out.
	EXPECT_EQ(vesk::User().read_file(accel_x, &out), -ETIMEDOUT);
	run_until_booted(2);
	ASSERT_EQ(boots(), 2u) << dmesg();
	run_ms(3000);
	// That single time-out is counted only against the new attempt and not added to the earlier
	// three. The hub therefore runs on without another "stopped answering" and without another
	// power-up.
	EXPECT_EQ(log_matching("hub stopped answering").size(), 1u) << dmesg();
	EXPECT_EQ(hub->power_ups(), 5u);
	EXPECT_EQ(boots(), 2u);
}

TEST_F(Motionhub, WithoutItsInterruptTheThreadPollsEvery200Ms)
{
	// The hub is powered and its HOST_REQ line taken before the module loads, so the driver's
	// request for that irq fails with -16 (-EBUSY).
	power_up();
	int irq = hog_host_req_irq();
	ASSERT_GT(irq, 0);
	ASSERT_EQ(vesk::modprobe("motionhub"), 0);
	run_until_booted(1);
	ASSERT_TRUE(running());
	EXPECT_TRUE(log_has("motionhub spi3.0: no HOST_REQ irq (-16), polling"));
	run_ms(1000);
	uint64_t before = hub->ssi_polls();
	run_ms(5000);
	// Five seconds at one poll every 200 ms is 25 polls, give or take one for where the window
	// starts.
	EXPECT_NEAR((double)(hub->ssi_polls() - before), 25.0, 1.0);
	ASSERT_EQ(vesk::rmmod("motionhub"), 0);
	// The hogged irq is released only after the module is removed.
	free_irq(irq, this);
}

class MotionhubSleepSignal : public Motionhub, public ::testing::WithParamInterface<bool> {};

TEST_P(MotionhubSleepSignal, SuspendPulsesApSleepAndResumeSendsTheResumeCommandOnlyWhenAsked)
{
	bool signal = GetParam();
	// The second argument passes module parameters; "ap_sleep_signal=0" turns off both the pulse
	// and the resume command.
	start({}, signal ? "" : "ap_sleep_signal=0");
	run_until_booted(1);
	ASSERT_EQ(sleep(100), 0);
	run_ms(100);
	if (signal) {
		ASSERT_EQ(hub->ap_sleep_pulses_ns().size(), 1u);
		// The pulse width is in nanoseconds and must be between 1.0 and 1.2 ms.
		EXPECT_GE(hub->ap_sleep_pulses_ns()[0], 1000000u);
		EXPECT_LE(hub->ap_sleep_pulses_ns()[0], 1200000u);
		EXPECT_EQ(hub->resume_commands(), 1u);
	} else {
		EXPECT_TRUE(hub->ap_sleep_pulses_ns().empty());
		EXPECT_EQ(hub->resume_commands(), 0u);
	}
	// GPIO gpp1 pin 3 is high after the resume whether or not the signal is used.
	EXPECT_EQ(peric().output_level("gpp1", 3), true);
}

INSTANTIATE_TEST_SUITE_P(ApSleepSignal, MotionhubSleepSignal, ::testing::Bool(),
	[](const auto &i) { return std::string(i.param ? "on" : "off"); });

class MotionhubDeepSleep : public Motionhub, public ::testing::WithParamInterface<bool> {};

TEST_P(MotionhubDeepSleep, TheHubKeepsRunningThroughASuspendToRam)
{
	bool whole_handset = GetParam();
	if (whole_handset) {
		// The whole-handset variant boots the full machine and loads every module, and finds the
		// hub chip on it instead of using start().
		boot();
		hub = vesk::handset::hub_chip(machine());
		ASSERT_NE(hub, nullptr);
		ASSERT_EQ(machine().load_modules(), 0);
	} else {
		start();
	}
	run_until_booted(1);
	ASSERT_TRUE(running()) << dmesg();
	// Writing "deep" to /sys/power/mem_sleep makes the next "mem" sleep a suspend-to-RAM instead
	// of suspend-to-idle.
	ASSERT_EQ(vesk::User().write_file("/sys/power/mem_sleep", "deep"), 0);
	ASSERT_EQ(sleep(1000, "mem"), 0);
	ASSERT_TRUE(log_has("PM: suspend-to-RAM"));
	run_ms(3000);
	// Powered all along: the sensor firmware took the resume command.
	EXPECT_EQ(hub->power_ups(), 1u);
	EXPECT_EQ(hub->mode(), Bcm4775::Mode::firmware);
	EXPECT_EQ(hub->resume_commands(), 1u);
	// One AP_SLEEP pulse and one resume command: the deep suspend goes through the same signalling
	// as a shallow one.
	EXPECT_EQ(hub->ap_sleep_pulses_ns().size(), 1u);
	EXPECT_TRUE(log_matching("first failed transfer").empty()) << dmesg();
	EXPECT_EQ(boots(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Board, MotionhubDeepSleep, ::testing::Bool(),
			 [](const auto &info) { return std::string(info.param ? "whole_handset" : "hub_alone"); });

TEST_F(Motionhub, RemoveLeavesTheHubUnpowered)
{
	start();
	run_until_booted(1);
	ASSERT_TRUE(hub->powered());
	// Unloading the module must drop the supply and every output pin the driver drove.
	ASSERT_EQ(vesk::rmmod("motionhub"), 0);
	EXPECT_FALSE(hub->powered());
	EXPECT_EQ(peric().output_level("gpp1", 0), false); // pwr-en
	EXPECT_EQ(peric().output_level("gpp1", 1), false); // mcu-req
	EXPECT_EQ(peric().output_level("gpp1", 4), false); // vdd's switch
}

// A probe whose supply is not there yet defers, holding nothing; the
// supply's driver binding brings the probe again, and the hub boots.
TEST_F(Motionhub, AProbeBeforeItsSupplyDefersAndProbesWhenTheSupplyComes)
{
	power_up();
	vesk::User user;
	const std::string supply = "/sys/bus/platform/drivers/reg-fixed-voltage/";
	// Unbinding the fixed regulator removes the hub's supply before the driver's probe runs.
	ASSERT_EQ(user.write_file(supply + "unbind", "regulator-hub-vdd"), 0);
	ASSERT_EQ(vesk::modprobe("motionhub"), 0);
	run_ms(3000);
	EXPECT_FALSE(user.exists("/sys/bus/spi/drivers/motionhub/spi3.0"));
	EXPECT_FALSE(user.exists("/sys/bus/iio/devices/iio:device0"));
	EXPECT_EQ(hub->power_ups(), 0u);
	// A deferred probe is not logged as a failed probe, and no driver or IIO device is left bound.
	EXPECT_TRUE(log_matching("probe with driver motionhub failed").empty()) << dmesg();

	// Binding the regulator again triggers the deferred probe, which then boots the hub.
	ASSERT_EQ(user.write_file(supply + "bind", "regulator-hub-vdd"), 0);
	run_until_booted(1);
	EXPECT_TRUE(user.exists("/sys/bus/spi/drivers/motionhub/spi3.0"));
	EXPECT_TRUE(user.exists("/sys/bus/iio/devices/iio:device0"));
	EXPECT_TRUE(running()) << dmesg();
	EXPECT_EQ(hub->power_ups(), 1u);
	ASSERT_EQ(vesk::rmmod("motionhub"), 0);
	EXPECT_FALSE(hub->powered());
}

// A probe failing after it took the SPI controller's clocks and mapping
// (here the first allocation after them) gives both back and leaves the
// supply off; the next bind works.
TEST_F(Motionhub, AProbeFailingLateGivesBackTheControllersClocksAndMapping)
{
	power_up();
	struct device *ctl = controller();
	ASSERT_NE(ctl, nullptr);
	struct resource *res = platform_get_resource(to_platform_device(ctl), IORESOURCE_MEM, 0);
	ASSERT_NE(res, nullptr);
	const char *clocks[] = {"gout_peric0_spi_pclk", "gout_peric0_spi_sclk"};
	// The baseline mapping and clock-handle counts let the test check later that the failed probe
	// released exactly what it took.
	size_t maps = vesk::mm::io_mappings_of(res->start);
	size_t handles[2] = {vesk::clk::handles(clocks[0]), vesk::clk::handles(clocks[1])};

	size_t clock_gets = 0;
	bool failed = false;
	// The fault injector only counts clock lookups and never fails them.
	vesk::fault::set_inject([&clock_gets](vesk::fault::Resource r) {
		clock_gets += r == vesk::fault::Resource::ClockGet;
		return false;
	});
	// The controller's two clocks are the probe's last clock lookups.
	vesk::mm::set_failslab([&](size_t) {
		// Only the first allocation after the second clock lookup fails. `failed` makes later
		// allocations succeed, so the cleanup can run.
		if (clock_gets < 2 || failed)
			return false;
		failed = true;
		return true;
	});
	int ret = vesk::modprobe("motionhub");
	vesk::mm::set_failslab(nullptr);
	vesk::fault::set_inject(nullptr);
	// modprobe returns 0 because the module loads; the probe's -ENOMEM only shows in the log.
	ASSERT_EQ(ret, 0);
	ASSERT_TRUE(failed);
	EXPECT_TRUE(log_has("motionhub spi3.0: probe with driver motionhub failed with error -12")) << dmesg();
	EXPECT_EQ(vesk::mm::io_mappings_of(res->start), maps);
	EXPECT_EQ(vesk::clk::handles(clocks[0]), handles[0]);
	EXPECT_EQ(vesk::clk::handles(clocks[1]), handles[1]);
	// The supply switch is off, and the hub was never powered during the failed probe.
	EXPECT_EQ(peric().output_level("gpp1", 4), false); // vdd's switch
	run_ms(1000);
	EXPECT_EQ(hub->power_ups(), 0u);

	vesk::User user;
	ASSERT_EQ(user.write_file("/sys/bus/spi/drivers/motionhub/bind", "spi3.0"), 0);
	// The fresh bind takes the clocks again, so the handle count rises above the baseline.
	EXPECT_GT(vesk::clk::handles(clocks[0]), handles[0]);
	run_until_booted(1);
	EXPECT_TRUE(running()) << dmesg();
}

} // namespace
