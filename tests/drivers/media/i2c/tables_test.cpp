// Every register table against the shape the sensors need: size, data-port
// words and their longest run, pauses where they belong, the rows that open
// and close it; and the placeholders say what they are.
#include "pixelgrab_tables.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

using Rows = std::vector<std::pair<unsigned, unsigned>>;

// Expected shape of one named table. `begins` must match the first rows exactly, `ends` must match
// the last rows, and an empty list skips that check.
struct Shape {
	const char *name;
	// `data_port` counts every row at 0x6F12. `longest_run` is the most such rows in a row with no
	// other address between them.
	unsigned entries, data_port, longest_run;
	std::vector<unsigned> pause_at; // 1-based positions
	// The value every 0xFFFF row must carry. The tnp opening row {0xFFFF, 0x1388} agrees with
	// 5000, and the 0x0BB8 rows of s5k3j1_global and s5k3p9_global agree with 3000.
	unsigned pause_us;
	Rows begins, ends;
};

// Shared first and last rows of the s5k2l4 global and mode tables. The 0x6000 write opens with
// 0x0005 and closes with 0x0085.
const Rows l4_open = {{0xFCFC, 0x4000}, {0x6000, 0x0005}, {0x6214, 0x79F1}, {0x6218, 0x7150}};
const Rows l4_close = {{0xFCFC, 0x4000}, {0x6000, 0x0085}};
// Takes `a` by value so the shared `l4_open` stays untouched, and returns `a` followed by `b`. For
// example, `l4_open` plus one row gives the five opening rows of s5k2l4_mode_4032x3024.
Rows with(Rows a, const Rows &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}
// Sixteen rows from 0x1E6A to 0x1E88 in steps of 2, each written with 0: (0x1E88 - 0x1E6A) / 2 + 1
// = 16.
Rows p9_end()
{
	Rows r;
	for (unsigned reg = 0x1E6A; reg <= 0x1E88; reg += 2)
		r.push_back({reg, 0});
	return r;
}

// The test requires `s5k3p9_tables` to have exactly as many entries as this list, so a new table
// needs a new Shape here. The ln2 and dualsync entries have no ends because their begins already
// list every row (6 and 12).
const std::vector<Shape> shapes = {
	{"s5k2l4_tnp", 2007, 1997, 1976, {6}, 5000,
	 {{0x6028, 0x2001}, {0x602A, 0xA9F4}, {0x6F12, 0x0000}, {0x64FE, 0x0000}, {0x6010, 0x0001}, {0xFFFF, 0x1388},
	  {0x6004, 0x0001}},
	 {{0x6F12, 0x0000}}},
	{"s5k2l4_global", 472, 0, 0, {}, 0, l4_open, l4_close},
	{"s5k2l4_mode_4032x3024", 294, 0, 0, {}, 0, with(l4_open, {{0x0340, 0x3160}}), l4_close},
	{"s5k2l4_mode_4032x2268_60", 226, 0, 0, {}, 0, with(l4_open, {{0x0342, 0x0E88}, {0x0340, 0x12E4}}), l4_close},
	{"s5k2l4_mode_2016x1134", 214, 0, 0, {}, 0, with(l4_open, {{0x0342, 0x0370}, {0x0340, 0x13F8}}), l4_close},
	{"s5k2l4_mode_1008x756", 214, 0, 0, {}, 0, with(l4_open, {{0x0342, 0x04D0}, {0x0340, 0x1C80}}), l4_close},
	{"s5k3j1_global", 227, 206, 200, {3}, 3000, {{0x0100, 0x0000}, {0x6010, 0x0001}, {0xFFFF, 0x0BB8}, {0xFCFC, 0x4000}},
	 {{0x602A, 0x6500}, {0x6F12, 0x0001}}},
	{"s5k3j1_mode_1824x1368", 356, 188, 16, {}, 0, {{0x602A, 0x3BEC}, {0x6F12, 0x4D04}},
	 {{0x0304, 0x0003}, {0x0306, 0x00A4}, {0x0340, 0x05A3}}},
	{"s5k3j1_mode_3648x2736", 359, 189, 16, {}, 0, {{0x602A, 0x3BEC}, {0x6F12, 0x4D04}},
	 {{0x0306, 0x00A4}, {0x030C, 0x0000}, {0x0340, 0x0B45}}},
	{"s5k3p9_global", 327, 280, 280, {7}, 3000,
	 {{0xFCFC, 0x4000}, {0x6000, 0x0085}, {0x6018, 0x0001}, {0x7004, 0x1964}, {0x70D8, 0x18E2}, {0x6014, 0x0001},
	  {0xFFFF, 0x0BB8}, {0x6214, 0x7970}, {0x6218, 0x7150}, {0x0136, 0x1A00}},
	 p9_end()},
	{"s5k3p9_mode_2304x1728", 53, 0, 0, {}, 0, {{0xFCFC, 0x4000}, {0x6000, 0x0085}, {0x0110, 0x1002}, {0x0114, 0x0300}},
	 l4_close},
	{"s5k3p9_mode_1152x864", 53, 0, 0, {}, 0, {{0xFCFC, 0x4000}, {0x6000, 0x0085}, {0x0110, 0x1002}, {0x0114, 0x0300}},
	 {{0xFCFC, 0x4000}, {0x6000, 0x0085}}},
	{"s5k2l4_ln2", 6, 1, 1, {}, 0,
	 {{0x0104, 0x0101}, {0x6028, 0x2000}, {0x602A, 0xFF22}, {0x6F12, 0x0001}, {0x3012, 0x0201}, {0x0104, 0x0001}}, {}},
	{"s5k3p9_dualsync_master", 12, 0, 0, {}, 0,
	 {{0xFCFC, 0x4000}, {0x6000, 0x0085}, {0x0B30, 0x0000}, {0x0B32, 0x0100}, {0x0B34, 0x0001}, {0x6000, 0x0005},
	  {0xFCFC, 0x2000}, {0x0EC0, 0x1428}, {0x0ECA, 0x1401}, {0x0ED6, 0x0100}, {0xFCFC, 0x4000}, {0x6000, 0x0085}},
	 {}},
};

// Linear search by exact name over `s5k3p9_tables`. Returns nullptr when no entry matches, which
// the tests turn into a fatal assertion.
const s5k3p9_table_info *table(const char *name)
{
	for (const auto &t : s5k3p9_tables)
		if (!std::strcmp(t.name, name))
			return &t;
	return nullptr;
}

// Registers the sensor reads; a filler row outside the data port must not touch them.
bool read_by_sensor(unsigned reg)
{
	// 0x6F12 is not listed because the caller only checks filler rows at other addresses.
	static const unsigned regs[] = {0x0100, 0x0136, 0x0202, 0x0204, 0x0340, 0x0342, 0x034C, 0x034E, 0x0600,
					0x0602, 0x0604, 0x0606, 0x0608, 0x0820, 0x0822, 0x0F10, 0x0F12, 0x6028,
					0x602A, 0xFCFC, 0xFFFF};
	for (unsigned r : regs)
		if (r == reg)
			return true;
	return false;
}

TEST(Tables, EachHasTheShapeTheSensorsNeed)
{
	unsigned large = 0;
	for (const Shape &s : shapes) {
		SCOPED_TRACE(s.name);
		const s5k3p9_table_info *t = table(s.name);
		ASSERT_NE(t, nullptr);
		ASSERT_EQ(t->count, s.entries);
		// `tags` holds one character per row and must end right after the last one, so `strlen`
		// equals `count`.
		ASSERT_EQ(std::strlen(t->tags), t->count);
		// Only tables over 12 rows count towards the total. s5k2l4_ln2 (6) and
		// s5k3p9_dualsync_master (12) are left out, and the rest sum to 4802.
		if (s.entries > 12)
			large += s.entries;
		unsigned data = 0, run = 0, longest = 0;
		std::vector<unsigned> pauses;
		for (unsigned i = 0; i < t->count; i++) {
			const s5k3p9_reg &r = t->regs[i];
			// A row at 0x6F12 lengthens the current run and any other address resets it to 0. For
			// example, 0x6F12, 0x6F12, 0x6028, 0x6F12 gives longest 2 and data 3.
			run = r.addr == 0x6F12 ? run + 1 : 0;
			data += r.addr == 0x6F12;
			longest = std::max(longest, run);
			if (r.addr == 0xFFFF) {
				// Stored 1-based to match `pause_at`, so the sixth row of s5k2l4_tnp records 6.
				pauses.push_back(i + 1);
				EXPECT_EQ(r.val, s.pause_us);
			}
			char tag = t->tags[i];
			EXPECT_TRUE(tag == 'k' || tag == 'f' || tag == 'd') << i;
			// Filler rows may write the data port freely, but no other address the sensor reads.
			if (tag == 'f' && r.addr != 0x6F12) {
				EXPECT_FALSE(read_by_sensor(r.addr)) << "filler row " << i << " writes " << std::hex << r.addr;
			}
		}
		EXPECT_EQ(data, s.data_port);
		EXPECT_EQ(longest, s.longest_run);
		EXPECT_EQ(pauses, s.pause_at);
		for (size_t i = 0; i < s.begins.size(); i++) {
			EXPECT_EQ(t->regs[i].addr, s.begins[i].first) << "row " << i;
			EXPECT_EQ(t->regs[i].val, s.begins[i].second) << "row " << i;
			// Opening rows must be tagged 'k'; closing rows are compared by address and value
			// only.
			EXPECT_EQ(t->tags[i], 'k') << "row " << i;
		}
		for (size_t i = 0; i < s.ends.size(); i++) {
			// Aligns `ends` with the table's tail. For example, `l4_close` in the 472-row
			// s5k2l4_global checks rows 470 and 471.
			size_t at = t->count - s.ends.size() + i;
			EXPECT_EQ(t->regs[at].addr, s.ends[i].first) << "row " << at;
			EXPECT_EQ(t->regs[at].val, s.ends[i].second) << "row " << at;
		}
	}
	EXPECT_EQ(large, 4802u);
	EXPECT_EQ(std::size(s5k3p9_tables), shapes.size());
}

// Each mode table carries the size, pixel clock and link rate of its mode.
TEST(Tables, ModeTablesCarryTheirModesTiming)
{
	struct Mode {
		const char *table;
		unsigned width, height, line_units, frame, pixel_khz, link_mbps_16;
	};
	// Each s5k2l4 entry's line_units and frame equal the 0x0342 and 0x0340 values in that table's
	// opening rows, e.g. 14880 / 4 = 3720 = 0x0E88 and 4836 = 0x12E4. For s5k3j1 the frame matches
	// its 0x0340 closing row.
	const Mode modes[] = {
		{"s5k3p9_mode_2304x1728", 2304, 1728, 5088, 1832, 559619, 0x0806},
		{"s5k3p9_mode_1152x864", 1152, 864, 5088, 982, 559619, 0x0806},
		{"s5k3j1_mode_1824x1368", 1824, 1368, 18752, 0x05A3, 806000, 0x070F},
		{"s5k3j1_mode_3648x2736", 3648, 2736, 9384, 0x0B45, 807720, 0x070F},
		{"s5k2l4_mode_4032x3024", 4032, 3024, 11392 / 4, 12640, 4321776, 0x0806},
		{"s5k2l4_mode_4032x2268_60", 4032, 2268, 14880 / 4, 4836, 4321776, 0x0881},
		{"s5k2l4_mode_2016x1134", 2016, 1134, 3520 / 4, 5112, 4321776, 0x0806},
		{"s5k2l4_mode_1008x756", 1008, 756, 4928 / 4, 7296, 4321776, 0x0806},
	};
	for (const Mode &m : modes) {
		SCOPED_TRACE(m.table);
		const s5k3p9_table_info *t = table(m.table);
		ASSERT_NE(t, nullptr);
		// Returns the value of the last write to `reg`, or ~0u when the table never writes it, so
		// a later row overrides an earlier one.
		auto last = [t](unsigned reg) {
			unsigned v = ~0u;
			for (unsigned i = 0; i < t->count; i++)
				if (t->regs[i].addr == reg)
					v = t->regs[i].val;
			return v;
		};
		EXPECT_EQ(last(0x034C), m.width);
		EXPECT_EQ(last(0x034E), m.height);
		EXPECT_EQ(last(0x0342), m.line_units);
		EXPECT_EQ(last(0x0340), m.frame);
		// `pixel_khz` is split over two registers: 0x0F10 holds the high 16 bits and 0x0F12 the
		// low 16.
		EXPECT_EQ(last(0x0F10) << 16 | last(0x0F12), m.pixel_khz);
		EXPECT_EQ(last(0x0820), m.link_mbps_16);
	}
}

} // namespace
