// edgelink's side of the USB-C port: port-state words, hot plug into the
// card's DP-1, IRQ_HPD and the CEC interrupt poll.
#include "card_rig.h"

#include "e9820_dp.h"

#include "wiring/displayport.h"

#include "displayport/dp_controller.h"
#include "usbc/max77705.h"

#include <linux/platform_device.h>
#include <media/cec.h>

#include "fs/user.h"
#include "module/loader.h"

namespace vesk::test {
namespace {

// Fixture for edgelink's port side: start_port boots the card and takes the second connector as
// DP-1, and the tests read the driver's state through record.
class DpPort : public CardRig {
protected:
	void start_port(const std::vector<handset::KnobSetting> &knobs = {})
	{
		start(knobs);
		dp = handset::dp_controller(machine());
		port = handset::usbc_port(machine());
		auto r = u->resources();
		ASSERT_EQ(r.connectors.size(), 2u);
		dp_connector = r.connectors[1];
	}
	// Finds edgelink's platform device by name and returns its driver data, or nullptr when no
	// such device exists; put_device drops the reference the lookup took.
	struct e9820_dp *record()
	{
		struct device *dev = bus_find_device_by_name(&platform_bus_type, nullptr, "130b0000.displayport");
		if (!dev)
			return nullptr;
		put_device(dev);
		return static_cast<struct e9820_dp *>(dev_get_drvdata(dev));
	}
	hw::DpController *dp = nullptr;
	hw::Max77705 *port = nullptr;
	uint32_t dp_connector = 0;
};

TEST_F(DpPort, AModuleLoadedAfterThePlugStartsPlugged)
{
	start_port({{"usb-c@66", "dp_sink", "1"}, {"usb-c@66", "four_lane", "1"}});
	// 0xb is 0x8 | 0x2 | 0x1; the 0x4 bit is the one the IRQ_HPD test below expects never to be
	// stored.
	EXPECT_EQ(record()->port_state, 0xbu) << "HPD, configured, four lanes";
	EXPECT_EQ(User().read_file("/sys/class/drm/card0-DP-1/status"), "connected\n");
}

TEST_F(DpPort, UnplugForgetsTheSinkAndDropsItsEdidFromCec)
{
	start_port({{"usb-c@66", "dp_sink", "1"}, {"displayport@130b0000", "sink_edid", "256"},
		    {"displayport@130b0000", "sink_cec", "1"}});
	// Reading the modes reads the sink's DPCD and EDID, which the checks below expect to find
	// registered with CEC.
	ASSERT_FALSE(u->modes(dp_connector).empty());
	struct e9820_dp *r = record();
	EXPECT_TRUE(r->dpcd_valid);
	EXPECT_TRUE(r->cec_registered);
	EXPECT_TRUE(r->cec_active);
	ASSERT_NE(r->aux.cec.adap, nullptr);
	EXPECT_EQ(r->aux.cec.adap->phys_addr, 0x1000) << "1.0.0.0 from the HDMI vendor block";
	port->unplug();
	run_ms(5);
	EXPECT_FALSE(r->dpcd_valid);
	// Unplugging clears the CEC physical address and every port-state bit.
	EXPECT_EQ(r->aux.cec.adap->phys_addr, CEC_PHYS_ADDR_INVALID);
	EXPECT_EQ(r->port_state, 0u);
}

struct PollCase {
	const char *what;
	const char *poll_ms;
	// Whether the poll keeps issuing AUX transactions after IRQ_HPD has been handled.
	bool rearms;
};

class CecPoll : public DpPort, public ::testing::WithParamInterface<PollCase> {};

TEST_P(CecPoll, IrqHpdHandlesTheSinksCecInterrupt)
{
	// The parameter is set at load time, before start_port probes edgelink.
	ASSERT_EQ(modprobe("edgelink", std::string("cec_poll_ms=") + GetParam().poll_ms), 0);
	start_port({{"usb-c@66", "dp_sink", "1"}, {"displayport@130b0000", "sink_cec", "1"}});
	ASSERT_FALSE(u->modes(dp_connector).empty());
	struct e9820_dp *r = record();
	ASSERT_NE(r->aux.cec.adap, nullptr);
	// the link up, so the CEC interrupt can be read over AUX
	ASSERT_EQ(User().write_file("/sys/kernel/debug/edgelink/power", "1"), 0);
	const uint8_t msg[] = {0x40, 0x04}; // image view on, from the TV
	dp->sink().cec_receive(msg);
	port->irq_hpd();
	run_ms(5);
	EXPECT_EQ(r->aux.cec.adap->rx_count, 1u);
	EXPECT_EQ(r->aux.cec.adap->last_rx.len, 2u);
	EXPECT_EQ(r->aux.cec.adap->last_rx.msg[1], 0x04);
	// Handling IRQ_HPD reads the message and clears the 0x4 bit at DPCD 0x2004.
	EXPECT_EQ(dp->sink().dpcd(0x2004) & 0x4, 0u) << "the sink's CEC interrupt acknowledged";
	EXPECT_EQ(r->port_state & 0x4, 0u) << "IRQ_HPD is a pulse, never stored";
	uint64_t before = dp->aux_transactions();
	run_ms(200);
	// With a 50 ms poll, AUX traffic continues through the 200 ms. With 0 nothing runs until the
	// next IRQ_HPD, so the second message is received only when polling.
	EXPECT_EQ(dp->aux_transactions() > before, GetParam().rearms);
	dp->sink().cec_receive(msg);
	run_ms(200);
	EXPECT_EQ(r->aux.cec.adap->rx_count, GetParam().rearms ? 2u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Param, CecPoll,
			 ::testing::Values(PollCase{"every_50_ms", "50", true}, PollCase{"irq_hpd_only", "0", false}),
			 [](const auto &info) { return std::string(info.param.what); });

} // namespace
} // namespace vesk::test
