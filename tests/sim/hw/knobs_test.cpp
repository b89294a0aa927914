// Knobs: text from the command line reaches the model's typed settings.
#include "support/irq_line.h"
#include "support/knobs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace vesk::hw;

// Holds one knob each of type bool, signed, unsigned, double and string. changes counts the runs
// of the change callback.
struct Panel {
	bool te_stops = false;
	int64_t te_jitter_us = 0;
	uint64_t id = 0;
	double gamma = 2.2;
	std::string edid = "none";
	int changes = 0;
	Knobs knobs;
	Panel()
	{
		// Only te_stops gets help text and a callback.
		knobs.define("te_stops", &te_stops, "no TE pulses", [this] { changes++; });
		knobs.define("te_jitter_us", &te_jitter_us);
		knobs.define("id", &id);
		knobs.define("gamma", &gamma);
		knobs.define("edid", &edid);
	}
};

struct SetCase {
	const char *knob;
	const char *text;
	const char *error; // empty: accepted
	const char *after;
};

TEST(Knobs, TextIsParsedIntoTheKnobsType)
{
	// An empty error means the text was accepted. after is what get() returns: a rejected value
	// leaves the default (0), gamma prints with six decimals, and an unknown knob gives an empty
	// string.
	static const SetCase cases[] = {
		{"te_stops", "1", "", "1"},
		{"te_stops", "off", "", "0"},
		{"te_stops", "yes", "", "1"},
		{"te_stops", "2", "bad value for te_stops: 2", "0"},
		{"te_jitter_us", "-40", "", "-40"},
		{"te_jitter_us", "12ms", "bad value for te_jitter_us: 12ms", "0"},
		{"id", "0x3fa7", "", "16295"},
		{"id", "-1", "bad value for id: -1", "0"},
		{"gamma", "1.8", "", "1.800000"},
		{"edid", "4k60", "", "4k60"},
		{"brightness", "3", "no knob brightness", ""},
	};
	for (const auto &c : cases) {
		// Each case uses a fresh Panel, so a rejected value shows the default and not the value
		// from the previous case.
		Panel p;
		EXPECT_EQ(p.knobs.set(c.knob, c.text), c.error) << c.knob << "=" << c.text;
		EXPECT_EQ(p.knobs.get(c.knob), c.after) << c.knob << "=" << c.text;
	}
}

TEST(Knobs, ChangeCallbackRunsOnlyForAcceptedValues)
{
	Panel p;
	p.knobs.set("te_stops", "1");
	// "maybe" is rejected, so the callback runs only for "1".
	p.knobs.set("te_stops", "maybe");
	EXPECT_EQ(p.changes, 1);
	EXPECT_TRUE(p.te_stops);
	// names() lists the knobs sorted, not in the order they were defined.
	EXPECT_EQ(p.knobs.names(), (std::vector<std::string>{"edid", "gamma", "id", "te_jitter_us", "te_stops"}));
	EXPECT_EQ(p.knobs.help("te_stops"), "no TE pulses");
}

TEST(IrqLine, SinkHearsLevelChangesAndPulseEdges)
{
	IrqLine line;
	std::vector<bool> seen;
	// Before connect there is no sink, so this raise is not recorded.
	line.raise(); // unconnected: keeps its level only
	line.connect([&](bool level) { seen.push_back(level); });
	line.raise();
	line.lower();
	line.lower();
	line.pulse();
	line.set_level(true);
	line.pulse();
	EXPECT_EQ(seen, (std::vector<bool>{false, true, false, true, false, true, false}));
	// The final pulse leaves the line low, even though set_level(true) came just before it.
	EXPECT_FALSE(line.level());
}

} // namespace
