// The PL330 model on its own: a channel program started through the debug
// registers moves bursts to a peripheral as fast as its request allows,
// signals its event as an interrupt, and an instruction the model does not
// run is reported and faults the thread.
#include "fake_hw.h"

#include "pl330/pl330.h"

#include <gtest/gtest.h>

#include <vector>

namespace vesk::hw {
namespace {

constexpr uint64_t RAM = 0x80000000;
constexpr uint64_t PROG = RAM, BUF = RAM + 0x1000;
constexpr unsigned REQ = 0x1c;
constexpr uint32_t FIFO = 0x130b5818;

class Pl330Test : public ::testing::Test {
protected:
	test::FakeClock clock;
	test::FakeMemory memory;
	ProtocolChecker checker;
	ModelContext ctx{clock, memory, checker};
	Pl330 dma{"pdma0", ctx};
	std::vector<uint8_t> &ram = memory.add(RAM, 0x2000);
	std::vector<std::pair<uint64_t, std::vector<uint8_t>>> stores;
	size_t room = 1000; // bursts the peripheral takes before it drops its request

	void SetUp() override
	{
		for (size_t i = 0; i < 0x100; i++)
			ram[0x1000 + i] = (uint8_t)i;
		dma.connect(REQ, {.write =
					  [this](uint64_t addr, std::span<const uint8_t> d) {
						  stores.emplace_back(addr, std::vector<uint8_t>(d.begin(), d.end()));
						  room--;
						  if (!room)
							  dma.set_request(REQ, false);
					  },
				  .read = {}});
	}
	uint32_t rd(uint32_t off) { return (uint32_t)dma.regs().read(off, 4); }
	void wr(uint32_t off, uint32_t v) { dma.regs().write(off, v, 4); }
	void program(std::vector<uint8_t> code) { std::copy(code.begin(), code.end(), ram.begin()); }
	void go(unsigned thread)
	{
		wr(0xd08, thread << 24 | 0xa0 << 16);
		wr(0xd0c, (uint32_t)PROG);
		wr(0xd04, 0);
		clock.run_for(0);
	}
	static std::vector<uint8_t> mov(uint8_t rd, uint32_t v)
	{
		return {0xbc, rd, (uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
	}
	// 4 bursts of two words to the FIFO, event 3, end.
	static std::vector<uint8_t> four_bursts()
	{
		std::vector<uint8_t> p;
		for (auto part : {mov(1, 1u | 2u << 1 | 1u << 4 | 2u << 15 | 1u << 18), mov(0, (uint32_t)BUF),
				  mov(2, FIFO)})
			p.insert(p.end(), part.begin(), part.end());
		const uint8_t r = REQ << 3;
		for (uint8_t b : std::initializer_list<uint8_t>{0x35, r, 0x20, 3, 0x32, r, 0x04, 0x2b, r, 0x38, 5, 0x34,
								3 << 3, 0x00})
			p.push_back(b);
		return p;
	}
};

TEST_F(Pl330Test, AProgramMovesBurstsWhileThePeripheralAsksAndSignalsItsEvent)
{
	EXPECT_EQ(rd(0xfe0) | rd(0xfe4) << 8 | rd(0xfe8) << 16 | rd(0xfec) << 24, Pl330::PERIPH_ID);
	EXPECT_EQ(rd(0xff0) | rd(0xff4) << 8 | rd(0xff8) << 16 | rd(0xffc) << 24, 0xb105f00du);
	program(four_bursts());
	wr(0x020, 1u << 3);
	room = 3;
	dma.set_request(REQ, true);
	go(2);
	// Three bursts, then the request drops: the thread waits on it.
	ASSERT_EQ(stores.size(), 3u);
	EXPECT_EQ(stores[0].first, FIFO);
	EXPECT_EQ(stores[1].second, (std::vector<uint8_t>{8, 9, 10, 11, 12, 13, 14, 15}));
	EXPECT_EQ(dma.state(2), Pl330::State::WaitPeriph);
	EXPECT_EQ(rd(0x110) & 0xf, 7u);
	EXPECT_EQ(rd(0x440), (uint32_t)BUF + 24);
	EXPECT_FALSE(dma.irq(0)->level());

	room = 10;
	dma.set_request(REQ, true);
	clock.run_for(0);
	ASSERT_EQ(stores.size(), 4u);
	EXPECT_EQ(dma.state(2), Pl330::State::Stopped);
	EXPECT_TRUE(dma.irq(0)->level());
	EXPECT_EQ(rd(0x028), 1u << 3);
	wr(0x02c, 1u << 3);
	EXPECT_FALSE(dma.irq(0)->level());
	EXPECT_TRUE(checker.take().empty());
}

TEST_F(Pl330Test, AnInstructionTheModelDoesNotRunIsReportedAndFaultsTheThread)
{
	std::vector<uint8_t> p = four_bursts();
	p[p.size() - 3] = 0x36; // DMAWFE in place of DMASEV
	program(p);
	dma.set_request(REQ, true);
	go(1);
	EXPECT_EQ(dma.state(1), Pl330::State::Faulting);
	EXPECT_EQ(rd(0x034), 1u << 1);
	EXPECT_EQ(rd(0x044) & 1, 1u);
	EXPECT_TRUE(dma.irq(0)->level());
	auto reports = checker.take();
	ASSERT_EQ(reports.size(), 1u);
	EXPECT_NE(reports[0].text.find("instruction 0x00000036"), std::string::npos) << reports[0].text;
	// DMAKILL on the channel thread clears the fault.
	wr(0xd08, 0x01 << 16 | 1 << 8 | 1);
	wr(0xd04, 0);
	EXPECT_EQ(dma.state(1), Pl330::State::Stopped);
	EXPECT_EQ(rd(0x034), 0u);
	EXPECT_FALSE(dma.irq(0)->level());
}

TEST_F(Pl330Test, StartingARunningThreadIsReported)
{
	program(four_bursts());
	go(0);
	EXPECT_EQ(dma.state(0), Pl330::State::WaitPeriph);
	go(0);
	ASSERT_EQ(checker.take().size(), 1u);
	EXPECT_EQ(rd(0x030), 1u);
}

} // namespace
} // namespace vesk::hw
