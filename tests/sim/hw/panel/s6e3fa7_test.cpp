// The panel's DDI as the DSI link feeds it: DCS state, access keys, AOR,
// mDNIe tables, always-on display, side RAM, its clock and its TE line.
#include "display_rig.h"

#include <png.h>

#include <cstdio>
#include <filesystem>

namespace vesk::hw::test {
namespace {

using Bytes = std::vector<uint8_t>;
using Cmds = std::vector<Bytes>;

// F0 and FC open with 3C 3C and close with C3 C3; 9F takes the two codes the other way round.
const Bytes F0_OPEN = {0xF0, 0x3C, 0x3C}, F0_CLOSE = {0xF0, 0xC3, 0xC3};
const Bytes FC_OPEN = {0xFC, 0x3C, 0x3C}, FC_CLOSE = {0xFC, 0xC3, 0xC3};
const Bytes K9F_OPEN = {0x9F, 0xC3, 0xC3}, K9F_CLOSE = {0x9F, 0x3C, 0x3C};

// Masking the trigger keeps frames off the link while commands are tested; the PNG test lifts it.
class Panel : public DisplayRig {
protected:
	Panel() { set("trigger_masked", "1"); }
	// The AOD enter block with the waits the DDI needs after its two updates.
	void enter_with_waits(const Bytes &bb, uint8_t ctl, uint64_t first_ns = 17'700'000, uint64_t second_ns = 124'000'000);
	// Always-on display at level 10: its own picture, side RAM and clock.
	void enter_aod() { dcs_writes({F0_OPEN, {0xBB, 0x05, 0x8C, 0x78, 0x86}, {0x53, 0x02}, F0_CLOSE}); }
};

struct StateCase {
	const char *what;
	Cmds cmds;
	bool asleep, display_on, tear_on;
};

TEST_F(Panel, DcsCommandsSwitchSleepDisplayAndTear)
{
	// The case with no commands shows the panel's starting state: awake, display on, tear on.
	static const StateCase cases[] = {
		{"as the bootloader left it", {}, false, true, true},
		{"sleep in", {K9F_OPEN, {0x10}, K9F_CLOSE}, true, true, true},
		{"display off", {K9F_OPEN, {0x28}, K9F_CLOSE}, false, false, true},
		{"off, asleep, woken", {{0x28}, {0x10}, {0x11}}, false, false, true},
		{"woken, all on", {{0x10}, {0x11}, {0x35, 0x00}, {0x28}, {0x29}}, false, true, true},
		{"tear off", {{0x34}}, false, true, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		// Each case builds its own clock, memory, checker, DECON and panel, so no key or sleep
		// state carries over from the previous case.
		FakeClock clk;
		FakeMemory mem;
		ProtocolChecker chk;
		ModelContext cx{clk, mem, chk};
		Decon0 d(cx);
		S6e3fa7 p(clk, chk);
		d.connect_panel(p);
		ASSERT_EQ(d.knobs().set("trigger_masked", "1"), "");
		for (const auto &cmd : c.cmds) {
			send_dcs(d, clk, cmd);
			// After every command it waits SLEEP_IN_SETTLE_NS, long enough that these sequences
			// raise no timing report.
			clk.run_for(S6e3fa7::SLEEP_IN_SETTLE_NS); // each command settled
		}
		EXPECT_EQ(p.asleep(), c.asleep);
		EXPECT_EQ(p.display_on(), c.display_on);
		EXPECT_EQ(p.tear_on(), c.tear_on);
		EXPECT_TRUE(chk.empty());
	}
}

TEST_F(Panel, TeStopsInSleepAndRestartsAPeriodAfterSleepOut)
{
	// te(3) gives exactly three pulses, counting from 1.
	clock.run_until(te(3));
	EXPECT_EQ(panel.te_pulses(), 3u);
	dcs_writes({K9F_OPEN, {0x10}, K9F_CLOSE});
	clock.run_for(1'000'000'000);
	EXPECT_EQ(panel.te_pulses(), 3u);
	// DECON saw every pulse the panel sent, and none came during sleep.
	EXPECT_EQ(decon.te_seen(), 3u);

	// awake is when the sleep-out packet has crossed the link; the TE timing restarts from that
	// instant.
	uint64_t awake = clock.now_ns() + Dsim::packet_ns(DsiPacket{dsi::DCS_SHORT_WRITE_0, 0x11, 0, {}});
	dcs_write({0x11});
	// No pulse comes within the first period after waking; by te(2) from waking, two more have
	// come.
	clock.run_until(awake + te(1) - 1);
	EXPECT_EQ(panel.te_pulses(), 3u);
	clock.run_until(awake + te(2));
	EXPECT_EQ(panel.te_pulses(), 5u);
	EXPECT_EQ(decon.te_seen(), 5u);
}

TEST_F(Panel, AsleepPanelStartsNoFrames)
{
	set("trigger_masked", "0");
	// The panel sleeps from time 0, before TE 1, so no TE arrives and no frame starts even with
	// the trigger unmasked.
	dcs_write({0x10});
	clock.run_until(te(10));
	EXPECT_EQ(decon.frames_started(), 0u);
}

TEST_F(Panel, AccessKeysOpenAndCloseWithTheirOwnCodes)
{
	// All three keys can be open at the same time.
	dcs_writes({F0_OPEN, FC_OPEN, K9F_OPEN});
	EXPECT_TRUE(panel.key_open(S6e3fa7::Key::F0));
	EXPECT_TRUE(panel.key_open(S6e3fa7::Key::FC));
	EXPECT_TRUE(panel.key_open(S6e3fa7::Key::K9F));
	dcs_writes({F0_CLOSE, FC_CLOSE, K9F_CLOSE});
	EXPECT_FALSE(panel.key_open(S6e3fa7::Key::F0));
	EXPECT_FALSE(panel.key_open(S6e3fa7::Key::FC));
	EXPECT_FALSE(panel.key_open(S6e3fa7::Key::K9F));
	dcs_write({0x9F, 0x3C, 0x3C}); // the F0 code does not open 9F
	EXPECT_FALSE(panel.key_open(S6e3fa7::Key::K9F));
	EXPECT_TRUE(checker.empty());
}

struct KeyCase {
	const char *what;
	Cmds cmds;
	std::vector<ProtocolViolation> reports;
};

TEST_F(Panel, ManufacturerCommandsNeedTheirKeyOpen)
{
	// B1 and 4C need F0 and FE needs FC, while 76 passes under either key, so the report names
	// both. After each case F0 and FC are closed so nothing leaks into the next one; the cases
	// close 9F themselves.
	const KeyCase cases[] = {
		{"AOR under F0", {F0_OPEN, {0xB1, 0x04, 0x79}, {0xF7, 0x03}, F0_CLOSE}, {}},
		{"AOR with no key",
		 {{0xB1, 0x04, 0x79}},
		 {{"s6e3fa7", "command B1 sent with key F0 closed"}}},
		{"AOR under 9F only",
		 {K9F_OPEN, {0xB1, 0x04, 0x79}, K9F_CLOSE},
		 {{"s6e3fa7", "command B1 sent with key F0 closed"}}},
		{"AOD timing under FC",
		 {FC_OPEN, {0xB0, 0x33}, {0xFE, 0x24}, {0x76, 0x08, 0x10, 0x84}, FC_CLOSE},
		 {}},
		{"FE under F0",
		 {F0_OPEN, {0xFE, 0x24}, F0_CLOSE},
		 {{"s6e3fa7", "command FE sent with key FC closed"}}},
		{"side RAM after F0 closed",
		 {F0_OPEN, F0_CLOSE, {0x4C, 1, 2, 3}},
		 {{"s6e3fa7", "command 4C sent with key F0 closed"}}},
		{"76 with both closed",
		 {{0x76, 0x08, 0x10, 0x04}},
		 {{"s6e3fa7", "command 76 sent with key F0 and FC closed"}}},
		{"DCS commands need no key", {{0x53, 0x00}, {0x29}, {0x28}}, {}},
		{"unknown key code", {{0xF0, 0x5A, 0x5A}}, {{"s6e3fa7", "key F0 with an unknown code"}}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		dcs_writes(c.cmds);
		EXPECT_EQ(checker.take(), c.reports);
		dcs_writes({F0_CLOSE, FC_CLOSE});
	}
}

TEST_F(Panel, AorTakesEffectAtTheUpdateCommand)
{
	// B1 only stages the AOR value, and F7 03 applies it. Until then the boot value 1145 stays; B1
	// 00 14 then gives 20.
	dcs_writes({F0_OPEN, {0xB1, 0x00, 0x14}});
	EXPECT_EQ(panel.aor(), 1145u) << "the bootloader's brightness until F7 03";
	dcs_writes({{0xF7, 0x03}, F0_CLOSE});
	EXPECT_EQ(panel.aor(), 20u);
	// B1 sent with the key closed is dropped, so applying again keeps 20. The report this raises
	// is discarded.
	dcs_write({0xB1, 0x08, 0xD4}); // key closed: ignored
	dcs_writes({F0_OPEN, {0xF7, 0x03}, F0_CLOSE});
	EXPECT_EQ(panel.aor(), 20u);
	checker.take();
}

TEST_F(Panel, MdnieTablesAreCheckedAgainstTheCalibratedOnes)
{
	const Bytes &df = S6e3fa7::mdnie_table(0xDF);
	const Bytes &de = S6e3fa7::mdnie_table(0xDE);
	const Bytes &dd = S6e3fa7::mdnie_table(0xDD);
	// These are the sizes of the calibrated tables that the panel compares writes against.
	ASSERT_EQ(df.size(), 56u);
	ASSERT_EQ(de.size(), 124u);
	ASSERT_EQ(dd.size(), 19u);
	EXPECT_EQ(Bytes(de.end() - 3, de.end()), (Bytes{0xF8, 0x01, 0x00}));

	// Sending the three tables exactly as calibrated counts three writes and raises no report.
	dcs_writes({F0_OPEN, df, de, dd, F0_CLOSE});
	EXPECT_EQ(panel.mdnie_writes(), 3u);
	EXPECT_TRUE(checker.empty());

	Bytes bad = de;
	// Flips one bit at byte 90 of DE and sends DD one byte short. Each of the two is reported
	// differently: DE by the first differing byte, DD by its length.
	bad[90] ^= 0x01;
	dcs_writes({F0_OPEN, bad, Bytes(dd.begin(), dd.end() - 1), F0_CLOSE});
	char text[96];
	std::snprintf(text, sizeof(text), "mDNIe table DE differs at byte 90: %02X, calibrated %02X", bad[90],
		      de[90]);
	EXPECT_EQ(checker.take(), (std::vector<ProtocolViolation>{
					  {"s6e3fa7", text},
					  {"s6e3fa7", "mDNIe table DD of 18 bytes, calibrated one has 19"}}));
}

TEST_F(Panel, InitialisationSettingsAreCheckedAgainstTheCalibratedOnes)
{
	Cmds all;
	// These five commands have one or more calibrated forms each, six forms in all.
	for (uint8_t cmd : {0xED, 0xB9, 0xF4, 0xC5, 0xC4})
		for (const Bytes &form : S6e3fa7::setting_forms(cmd))
			all.push_back(form);
	ASSERT_EQ(all.size(), 6u);
	all.insert(all.begin(), F0_OPEN);
	all.push_back(F0_CLOSE);
	dcs_writes(all);
	EXPECT_TRUE(checker.empty());

	Bytes bad = S6e3fa7::setting_forms(0xC5)[0];
	// A C5 form with one bit flipped, and an ED with bytes that match no form: both are reported
	// as not calibrated, with their lengths.
	bad[7] ^= 0x10;
	dcs_writes({F0_OPEN, bad, {0xED, 0x4C, 0x00}, F0_CLOSE});
	EXPECT_EQ(checker.take(), (std::vector<ProtocolViolation>{
					  {"s6e3fa7", "setting C5 of 20 bytes is not a calibrated one"},
					  {"s6e3fa7", "setting ED of 3 bytes is not a calibrated one"}}));
}

// Builds the AOD entry in three blocks. Entries 0 to 3 are the brightness update under F0, with B1
// then F7 03. Entries 4 to 9 are the mode update under F0, with BB (bb prefixed by BB), 53 ctl, F4
// and F7 03. Entries 10 to 14 are the FC block.
Cmds aod_enter(Bytes bb, uint8_t ctl)
{
	bb.insert(bb.begin(), 0xBB);
	return {F0_OPEN,      {0xB1, 0x08, 0x98},
		{0xF7, 0x03}, F0_CLOSE,
		F0_OPEN,      bb,
		{0x53, ctl},  {0xF4, 0xEB, 0x1E, 0x19, 0x3A, 0x9F, 0x0F, 0x09, 0x80},
		{0xF7, 0x03}, F0_CLOSE,
		FC_OPEN,      {0xB0, 0x33},
		{0xFE, 0x24}, {0x76, 0x08, 0x10, 0x84, 0x38, 0x08, 0xE8},
		FC_CLOSE};
}

// Splits aod_enter after each F7 03 and waits between the blocks. The default waits of 17.7 ms and
// 124 ms meet the 16 ms and 124 ms the panel asks for.
void Panel::enter_with_waits(const Bytes &bb, uint8_t ctl, uint64_t first_ns, uint64_t second_ns)
{
	Cmds all = aod_enter(bb, ctl);
	dcs_writes(Cmds(all.begin(), all.begin() + 4));
	clock.run_for(first_ns);
	dcs_writes(Cmds(all.begin() + 4, all.begin() + 10));
	clock.run_for(second_ns);
	dcs_writes(Cmds(all.begin() + 10, all.end()));
}

// The DDI's waits in the AOD entry, before a side-RAM write, and the lengths
// of its clock commands.
TEST_F(Panel, AodWaitsAndClockCommandLengthsAreChecked)
{
	// Waits of 10 ms and 100 ms are both too short, so there is one report each, naming the
	// command that came too early.
	enter_with_waits({0x05, 0x8C, 0x78, 0x86}, 0x02, 10'000'000, 100'000'000);
	auto v = checker.take();
	ASSERT_EQ(v.size(), 2u);
	EXPECT_EQ(v[0].text, "command F0 10.0 ms after the AOD brightness update (F7 03), needs 16 ms");
	EXPECT_EQ(v[1].text, "command FC 100.0 ms after the AOD mode update (F7 03), needs 124 ms");

	Bytes time = {0x77, 0x00, 0x07, 0x00, 21,   7,    42,   0x00, 0x1E, 0x03, 0x02,
		      0x1C, 0x04, 0x74, 0x00, 0x00, 0x5A, 0x14, 0x5A, 0x14, 0x5A, 0x14};
	dcs_writes({F0_OPEN, time, {0x78, 0x01}, F0_CLOSE});
	clock.run_for(3'000'000'000);
	// 77 00 00 stops the clock, and the side-RAM wait is counted from this stop.
	dcs_writes({F0_OPEN, {0x7D, 0x01}, {0x77, 0x00, 0x00}, F0_CLOSE});
	clock.run_for(1'000'000'000);
	// The second 77 00 00 does not restart that wait: the 4C after it is still measured 1000 ms
	// from the stop, short of 1200 ms.
	dcs_writes({F0_OPEN, {0x77, 0x00, 0x00}, {0x75, 0x01}, {0x4C, 1, 2}, F0_CLOSE});
	v = checker.take();
	ASSERT_EQ(v.size(), 1u);
	EXPECT_EQ(v[0].text, "side RAM write 4C 1000.0 ms after the clock stopped (77 00 00), needs 1200 ms");
	// After another 200 ms the 1200 ms have passed, and the same write raises nothing.
	clock.run_for(200'000'000);
	dcs_writes({F0_OPEN, {0x4C, 1, 2}, F0_CLOSE});
	EXPECT_TRUE(checker.empty());

	// A 21-byte time command, a 96-byte self-move and a 2-byte 77 00 are each reported by their
	// length.
	time.pop_back();
	Bytes self_move(96, 0x04);
	self_move[0] = 0x7D;
	dcs_writes({F0_OPEN, time, self_move, {0x77, 0x00}, F0_CLOSE});
	v = checker.take();
	ASSERT_EQ(v.size(), 3u);
	EXPECT_EQ(v[0].text, "time command 77h of 21 bytes");
	EXPECT_EQ(v[1].text, "self-move command 7Dh of 96 bytes");
	EXPECT_EQ(v[2].text, "time command 77h of 2 bytes");
}

// The DDI's clock runs off its own oscillator: a fast one gains on the host.
TEST_F(Panel, TheDdiClockDriftsWithItsOscillator)
{
	constexpr uint64_t S = 1'000'000'000;
	enter_aod();
	// A 1000 ppm fast oscillator gains 3.6 s over 3600 s of host time. 10:00:00 therefore reads
	// 11:00:03, with whole seconds shown.
	panel.set_clock_drift_ppm(1000);
	Bytes time = {0x77, 0x00, 0x27, 0x00, 10,   0,    0,    0x00, 0x1E, 0x03, 0x02,
		      0x1C, 0x04, 0x74, 0x00, 0x00, 0x5A, 0x14, 0x5A, 0x14, 0x5A, 0x14};
	dcs_writes({F0_OPEN, time, {0x78, 0x01}, F0_CLOSE});
	clock.run_for(3600 * S);
	EXPECT_EQ(panel.shown_time(), (S6e3fa7::DialTime{11, 0, 3})) << "3.6 s gained in an hour";
	EXPECT_TRUE(checker.empty());
}

// Leaves AOD by stopping self-move and the clock, clearing BB, sending F4 with another last byte
// and setting 53 back to 00.
const Cmds aod_exit = {F0_OPEN,
		       {0x7D, 0x01},
		       {0x76, 0x08, 0x10, 0x04, 0x38, 0x08, 0xE8},
		       {0x77, 0x00, 0x00},
		       {0xBB, 0x00},
		       {0xF4, 0xEB, 0x1E, 0x19, 0x3A, 0x9F, 0x0F, 0x09, 0xC0},
		       {0x53, 0x00},
		       F0_CLOSE};

struct LpmCase {
	Bytes bb;
	uint8_t ctl;
	int level;
};

TEST_F(Panel, AlwaysOnDisplayLevelComesFromItsBrightnessSetting)
{
	// Four BB settings give levels 2, 10, 30 and 60. The last setting differs from the level 60
	// one only in its last byte and gives -1.
	static const LpmCase cases[] = {
		{{0x05, 0x8C, 0x88, 0xB4}, 0x03, 2},  {{0x05, 0x8C, 0x78, 0x86}, 0x02, 10},
		{{0x05, 0x8C, 0x48, 0x90}, 0x02, 30}, {{0x05, 0x0C, 0x08, 0x14}, 0x02, 60},
		{{0x05, 0x0C, 0x08, 0x15}, 0x02, -1},
	};
	EXPECT_EQ(panel.lpm_level(), 0);
	for (const auto &c : cases) {
		SCOPED_TRACE(c.level);
		enter_with_waits(c.bb, c.ctl);
		EXPECT_EQ(panel.lpm_level(), c.level);
		// The AOR is 0x898 after every entry, from the B1 08 98 in aod_enter.
		EXPECT_EQ(panel.aor(), 0x898u);
	}
	dcs_writes(aod_exit);
	EXPECT_EQ(panel.lpm_level(), 0);
	EXPECT_TRUE(checker.empty());
}

TEST_F(Panel, SideRamUploadIsKeptWholeUnlessAFrameCutsIn)
{
	// The pattern changes with each byte and with each 496-byte chunk, so a chunk stored in the
	// wrong place would not compare equal.
	Bytes image(172800);
	for (size_t i = 0; i < image.size(); i++)
		image[i] = uint8_t(i * 13 + i / 496);
	enter_aod();
	panel.clear_commands();
	auto upload = [&](bool frame_midway) {
		dcs_writes({F0_OPEN, {0x77, 0x00, 0x00}, {0x75, 0x01}});
		for (size_t off = 0; off < image.size(); off += 496) {
			// The first chunk goes as 4C and the rest as 5C continuations. 172800 bytes make 348
			// full chunks plus one of 192, so 349 in all.
			Bytes chunk = {uint8_t(off ? 0x5C : 0x4C)};
			size_t n = std::min<size_t>(496, image.size() - off);
			chunk.insert(chunk.end(), image.begin() + long(off), image.begin() + long(off + n));
			dcs_write(chunk);
			// After chunk 100 a frame arrives in the middle of the upload. The bytes still end up
			// whole, but the side RAM is flagged corrupted.
			if (frame_midway && off == 496 * 100)
				panel.dsi_frame(panel.shown_picture());
		}
		dcs_write(F0_CLOSE);
	};
	upload(true);
	EXPECT_EQ(panel.side_ram(), image);
	EXPECT_TRUE(panel.side_ram_corrupted());
	// A clean upload clears the flag, and both uploads are counted.
	upload(false);
	EXPECT_EQ(panel.side_ram_uploads(), 2u);
	EXPECT_EQ(panel.side_ram(), image);
	EXPECT_FALSE(panel.side_ram_corrupted());
	panel.dsi_frame(panel.shown_picture()); // after the upload: harmless
	EXPECT_FALSE(panel.side_ram_corrupted());
	// Each upload is three opening commands, 349 chunks and one close; the commands from enter_aod
	// were cleared before.
	EXPECT_EQ(panel.commands().size(), 3u + 349u + 1u + 3u + 349u + 1u);
	EXPECT_TRUE(checker.empty());
}

TEST_F(Panel, ClockTimeAndSelfMoveAreDecoded)
{
	Bytes time = {0x77, 0x00, 0x07, 0x00, 21,   7,    42,   0x00, 0x1E, 0x03, 0x02,
		      0x1C, 0x04, 0x74, 0x00, 0x00, 0x5A, 0x14, 0x5A, 0x14, 0x5A, 0x14};
	Bytes self_move(97, 0x04);
	self_move[0] = 0x7D, self_move[1] = 0x00, self_move[2] = 0x01;
	enter_aod();
	dcs_writes({F0_OPEN, time});
	// The time command configures the clock, but only 78 01 starts it.
	EXPECT_TRUE(panel.clock_face().configured);
	EXPECT_FALSE(panel.clock_face().running);
	clock.run_for(5000);
	dcs_writes({{0x78, 0x01}, F0_CLOSE, F0_OPEN, self_move, F0_CLOSE});
	S6e3fa7::ClockFace face = panel.clock_face();
	EXPECT_TRUE(face.running);
	// Dial byte 0x07 gives a 12-hour dial; the later test shows 0x27 counting past midnight on a
	// 24-hour dial.
	EXPECT_FALSE(face.h24);
	EXPECT_EQ(face.hour, 21);
	EXPECT_EQ(face.minute, 7);
	EXPECT_EQ(face.second, 42);
	EXPECT_EQ(face.x, 540);
	EXPECT_EQ(face.y, 1140);
	EXPECT_TRUE(panel.self_move());
	EXPECT_EQ(panel.self_move_table(), self_move);

	// 7D 01 with 77 00 00 stops both the clock and self-move.
	dcs_writes({F0_OPEN, {0x7D, 0x01}, {0x77, 0x00, 0x00}, F0_CLOSE});
	EXPECT_FALSE(panel.clock_face().running);
	EXPECT_FALSE(panel.self_move());
	EXPECT_TRUE(checker.empty());
}

// The DDI counts from the time 78 01 applied, on its own oscillator, and
// shows it on the dial the time command chose.
TEST_F(Panel, ClockShowsTheTimeSetAdvancedSinceItWasApplied)
{
	constexpr uint64_t S = 1'000'000'000;
	auto time = [](uint8_t dial, uint8_t h, uint8_t m, uint8_t sec) {
		return Bytes{0x77, 0x00, dial, 0x00, h,    m,    sec,  0x00, 0x1E, 0x03, 0x02,
			     0x1C, 0x04, 0x74, 0x00, 0x00, 0x5A, 0x14, 0x5A, 0x14, 0x5A, 0x14};
	};
	enter_aod();
	dcs_writes({F0_OPEN, time(0x27, 23, 59, 30)});
	clock.run_for(10 * S);
	// Until 78 01 is sent, shown_time() is empty, however long the time was set before.
	EXPECT_FALSE(panel.shown_time()) << "not applied yet";
	dcs_writes({{0x78, 0x01}, F0_CLOSE});
	EXPECT_EQ(panel.shown_time(), (S6e3fa7::DialTime{23, 59, 30}));
	clock.run_for(3600 * S + 45 * S);
	// 23:59:30 plus 1 h 45 s wraps past midnight to 1:00:15.
	EXPECT_EQ(panel.shown_time(), (S6e3fa7::DialTime{1, 0, 15}));

	// a new time command changes nothing until it is applied
	dcs_writes({F0_OPEN, time(0x07, 14, 0, 0)});
	EXPECT_EQ(panel.shown_time(), (S6e3fa7::DialTime{1, 0, 15}));
	dcs_writes({{0x78, 0x01}, F0_CLOSE});
	// The new time counts from its own 78 01, and 14:00 shows as 2 on the 12-hour dial.
	EXPECT_EQ(panel.shown_time(), (S6e3fa7::DialTime{2, 0, 0})) << "12-hour dial";
	EXPECT_TRUE(checker.empty());

	// sleep-in stops the clock and empties the side RAM
	dcs_writes({F0_OPEN, {0x4C, 1, 2, 3}, F0_CLOSE});
	// The upload holds exactly the three bytes written.
	EXPECT_EQ(panel.side_ram().size(), 3u);
	dcs_writes({K9F_OPEN, {0x10}, K9F_CLOSE});
	EXPECT_FALSE(panel.shown_time());
	EXPECT_TRUE(panel.side_ram().empty());
	EXPECT_TRUE(checker.empty());
}

struct ClockReportCase {
	const char *what;
	bool aod;
	Cmds cmds;
	std::vector<std::string> reports;
	bool runs; // the clock counts afterwards
};

TEST_F(Panel, SideRamAndTimeOutsideTheirModesAreReported)
{
	const Bytes time = {0x77, 0x00, 0x27, 0x00, 10,   0,    0,    0x00, 0x1E, 0x03, 0x02,
			    0x1C, 0x04, 0x74, 0x00, 0x00, 0x5A, 0x14, 0x5A, 0x14, 0x5A, 0x14};
	// When aod is set, the case first enters AOD with enter_aod's commands. runs tells whether
	// shown_time() is set at the end: a time applied outside AOD is reported but still runs, and
	// an apply after a stop with no new time is reported and does not run.
	const ClockReportCase cases[] = {
		{"upload in normal mode",
		 false,
		 {F0_OPEN, {0x4C, 1, 2}, {0x5C, 3, 4}, {0x5C, 5}, F0_CLOSE},
		 {"side RAM write 4C outside always-on display"},
		 false},
		{"a stray continuation in normal mode",
		 false,
		 {F0_OPEN, {0x5C, 3, 4}, F0_CLOSE},
		 {"side RAM write 5C outside always-on display"},
		 false},
		{"time applied in normal mode",
		 false,
		 {F0_OPEN, time, {0x78, 0x01}, F0_CLOSE},
		 {"time applied (78 01) outside always-on display"},
		 true},
		{"applied with no time since the stop",
		 true,
		 {F0_OPEN, time, {0x77, 0x00, 0x00}, {0x78, 0x01}, F0_CLOSE},
		 {"time applied (78 01) with no time set since the clock stopped"},
		 false},
		{"upload and time in always-on display", true, {F0_OPEN, {0x4C, 1}, {0x5C, 2}, time, {0x78, 0x01}, F0_CLOSE}, {}, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		FakeClock clk;
		FakeMemory mem;
		ProtocolChecker chk;
		ModelContext cx{clk, mem, chk};
		Decon0 d(cx);
		S6e3fa7 p(clk, chk);
		d.connect_panel(p);
		ASSERT_EQ(d.knobs().set("trigger_masked", "1"), "");
		Cmds all = c.cmds;
		if (c.aod)
			all.insert(all.begin(), {F0_OPEN, {0xBB, 0x05, 0x8C, 0x78, 0x86}, {0x53, 0x02}, F0_CLOSE});
		// The commands are sent back to back with no settle time, which these cases do not need.
		for (const auto &cmd : all)
			send_dcs(d, clk, cmd);
		std::vector<ProtocolViolation> want;
		for (const auto &r : c.reports)
			want.push_back({"s6e3fa7", r});
		EXPECT_EQ(chk.take(), want);
		EXPECT_EQ(bool(p.shown_time()), c.runs);
	}
}

TEST_F(Panel, OddPacketsAreReported)
{
	auto &dsim = decon.dsim().regs();
	// Setting 0x40 puts the packet on virtual channel 1, and type 0x06 is one the panel rejects;
	// neither reaches commands().
	dsim.write(Dsim::DSIM_HDR_FIFO, 0x40 | dsi::DCS_SHORT_WRITE_0 | 0x29 << 8,
		   4);                                        // virtual channel 1
	dsim.write(Dsim::DSIM_HDR_FIFO, 0x06 | 0x0A << 8, 4); // DCS read
	drain();
	EXPECT_TRUE(panel.commands().empty());
	EXPECT_EQ(checker.take(),
		  (std::vector<ProtocolViolation>{{"s6e3fa7", "packet on virtual channel 1"},
						  {"s6e3fa7", "packet type 0x06 not understood"}}));
}

// Reads the file as packed RGB with libpng's simplified API; any failure gives an empty Picture.
Picture read_png(const std::string &path)
{
	png_image img{};
	img.version = PNG_IMAGE_VERSION;
	if (!png_image_begin_read_from_file(&img, path.c_str()))
		return {};
	img.format = PNG_FORMAT_RGB;
	Picture pic(img.width, img.height);
	if (!png_image_finish_read(&img, nullptr, pic.rgb.data(), 0, nullptr))
		return {};
	return pic;
}

TEST_F(Panel, PictureIsSavedAsPngWithItsPixels)
{
	set("trigger_masked", "0");
	// Unmasked, the first frame carries the boot picture to the panel before it is saved.
	clock.run_until(te(1) + Decon0::FRAME_ACTIVE_NS);
	ASSERT_TRUE(shows(0));
	// The process id in the name keeps concurrent runs from writing the same file.
	auto path = std::filesystem::temp_directory_path() /
		    ("vesk-panel-" + std::to_string(::getpid()) + ".png");
	ASSERT_EQ(panel.save_png(path.string()), "");
	Picture back = read_png(path.string());
	std::filesystem::remove(path);
	EXPECT_EQ(back.width, 1080u);
	EXPECT_EQ(back.height, 2280u);
	EXPECT_EQ(back.pixel(1, 2), colour(1, 2, 0));
	// The whole picture has to survive the round trip, not just the sampled pixel.
	EXPECT_TRUE(back == panel.shown_picture());

	// On failure save_png returns the path followed by the system error text.
	EXPECT_EQ(panel.save_png("/nonexistent/dir/p.png"),
		  "/nonexistent/dir/p.png: No such file or directory");
}

} // namespace
} // namespace vesk::hw::test

namespace vesk::hw::test {
namespace {

struct Step {
	// Converted to nanoseconds and run on the clock before the command is written.
	uint64_t after_ms; // quiet time before the command
	Bytes cmd;
};

struct TimingCase {
	const char *what;
	std::vector<Step> steps;
	std::vector<std::string> reports;
	bool runs; // the clock counts afterwards
};

// The DDI keeps the time of every command and reports one that comes before
// the power sequence settled.
TEST_F(Panel, CommandsBeforeThePowerSequenceSettledAreReported)
{
	// Settled timing means 120 ms from sleep-in to sleep-out, 20 ms before the next command and 54
	// ms before display-on (20 + 34). A key sent right after sleep-in is not reported.
	const TimingCase cases[] = {
		{"settled", {{0, {0x10}}, {120, {0x11}}, {20, K9F_OPEN}, {34, {0x29}}}, {}},
		{"a command 10 ms after sleep-out",
		 {{0, {0x10}}, {120, {0x11}}, {10, K9F_OPEN}},
		 {"command 9F 10.0 ms after sleep-out (11h), needs 20 ms"}},
		{"sleep-out 100 ms after sleep-in",
		 {{0, {0x10}}, {100, {0x11}}},
		 {"sleep-out (11h) 100.0 ms after sleep-in (10h), needs 120 ms"}},
		{"display-on 40 ms after sleep-out",
		 {{0, {0x10}}, {120, {0x11}}, {40, {0x29}}},
		 {"display-on (29h) 40.0 ms after sleep-out (11h), needs 54 ms"}},
		{"the key right after sleep-in", {{0, {0x10}}, {0, K9F_CLOSE}, {120, {0x11}}}, {}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		// 200 ms of quiet between cases keeps the previous case's commands out of this case's
		// checks.
		clock.run_for(200'000'000);
		panel.clear_commands();
		std::vector<uint64_t> want;
		for (const auto &s : c.steps) {
			clock.run_for(s.after_ms * 1'000'000);
			uint64_t t = clock.now_ns();
			dcs_write(s.cmd);
			// Records when each write began, to compare against the panel's stamp.
			want.push_back(t);
		}
		std::vector<std::string> got;
		for (const auto &v : checker.take())
			got.push_back(v.text);
		EXPECT_EQ(got, c.reports);
		// each command is stamped when its packet was through the link, just after the write
		ASSERT_EQ(panel.command_times().size(), want.size());
		for (size_t i = 0; i < want.size(); i++) {
			EXPECT_GE(panel.command_times()[i], want[i]);
			// Each stamp comes at or after its write began and less than 10 µs later.
			EXPECT_LT(panel.command_times()[i], want[i] + 10'000);
		}
	}
}

} // namespace
} // namespace vesk::hw::test
