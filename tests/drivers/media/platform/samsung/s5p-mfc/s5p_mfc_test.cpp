// s5p_mfc with the Exynos 9820's version 13 and one older variant: formats,
// the firmware pool's place in the codec's window, the hardware start, the
// words a decoder's header parse programs and what comes back of its buffer.
#include "s5p_mfc_fixture.h"

#include "printk/log.h"
#include "programs/codec_probe.h"
#include "sysmmu/sysmmu.h"

#include <linux/iommu.h>

namespace mfc_test {
namespace {

using vesk::hw::Mfc;

// --- Formats ---

struct FormatCase {
	// The one parameter of each Formats case; the instantiation below also turns it into the test
	// name through variant_name.
	Variant variant;
};

// Runs the format checks once per variant, so both variants must report exactly the same lists.
class Formats : public MfcTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(Formats, ListsTheVariantsFormatsWithoutTiledOnes)
{
	// start brings up the board for the chosen variant and loads the driver before any node is
	// opened.
	start(GetParam().variant);
	// Both nodes are needed because coded and raw formats sit on opposite queues: the decoder
	// takes coded data on OUTPUT and gives raw on CAPTURE, and the encoder does the reverse.
	int dec = decoder(), enc = encoder();
	ASSERT_GE(dec, 0);
	ASSERT_GE(enc, 0);
	// The same four raw fourccs, in this order, are expected on the decoder's capture side and on
	// the encoder's output side.
	const std::vector<std::string> raw = {"NM12", "NM21", "YM12", "YM21"};
	EXPECT_EQ(formats(dec, V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE), raw);
	// EXPECT_EQ compares whole vectors, so order counts as well as content.
	EXPECT_EQ(formats(dec, V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE),
		  (std::vector<std::string>{"H264", "M264", "H263", "MPG1", "MPG2", "MPG4", "XVID", "VC1G", "VC1L",
					    "VP80", "HEVC", "VP90"}));
	EXPECT_EQ(formats(enc, V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE), raw);
	EXPECT_EQ(formats(enc, V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE),
		  (std::vector<std::string>{"H264", "MPG4", "H263", "VP80", "HEVC"}));

	// Coded formats say so; the core names each.
	v4l2_fmtdesc d{};
	d.type = V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE;
	// Index 10 of the decoder's coded list above is HEVC: the twelve entries run from H264 at 0 to
	// VP90 at 11.
	d.index = 10;
	ASSERT_EQ(user().ioctl(dec, VIDIOC_ENUM_FMT, &d), 0);
	// The flags are compared as a whole, so the compressed flag must be the only one set.
	EXPECT_EQ(d.flags, (u32)V4L2_FMT_FLAG_COMPRESSED);
	// description is a fixed byte array; the cast lets EXPECT_STREQ compare it as a C string.
	EXPECT_STREQ(reinterpret_cast<const char *>(d.description), "HEVC");

	// The tiled formats are refused as well as left out.
	for (u32 tiled : {V4L2_PIX_FMT_NV12MT, V4L2_PIX_FMT_NV12MT_16X16}) {
		// f is rebuilt on each pass, so only type and pixelformat are non-zero when TRY_FMT sees
		// it.
		v4l2_format f{};
		f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
		f.fmt.pix_mp.pixelformat = tiled;
		// The fourcc goes into the failure message to name which tiled format was accepted.
		EXPECT_EQ(user().ioctl(dec, VIDIOC_TRY_FMT, &f), -EINVAL) << fourcc(tiled);
		// The same request is reused with its type switched, because the encoder's raw queue is
		// OUTPUT.
		f.type = V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE;
		EXPECT_EQ(user().ioctl(enc, VIDIOC_TRY_FMT, &f), -EINVAL) << fourcc(tiled);
	}
	// Single-planar types belong to no node of this driver.
	d = {};
	// d was zeroed, so the index is 0 again and the refusal can come only from the single-planar
	// type.
	d.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
	EXPECT_EQ(user().ioctl(dec, VIDIOC_ENUM_FMT, &d), -EINVAL);
}

// Each case is named after its variant, so the two runs show up separately in the results.
INSTANTIATE_TEST_SUITE_P(Variants, Formats, ::testing::Values(FormatCase{Variant::V13}, FormatCase{Variant::Older}),
			 [](const auto &info) { return std::string(variant_name(info.param.variant)); });

// The decoder's source and the encoder's destination: one coded plane of at most the CPB.
TEST_F(MfcTest, CodedBuffersHoldAtMostTheCpbOnBothNodes)
{
	// start() with no argument uses the fixture's default variant.
	start();
	int dec = decoder(), enc = encoder();
	ASSERT_GE(dec, 0);
	ASSERT_GE(enc, 0);
	// Pairs each node with its coded queue type: the decoder's source is OUTPUT and the encoder's
	// destination is CAPTURE.
	const std::pair<int, u32> sides[] = {{dec, V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE},
					     {enc, V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE}};
	// Asked for, given: none and too much both give the whole 3 MiB.
	const std::pair<u32, u32> sizes[] = {{0, 0x300000}, {4096, 4096}, {0x300000, 0x300000}, {0x300001, 0x300000}};
	// Every size case runs on both sides, which makes eight TRY_FMT calls in all.
	for (auto [fd, type] : sides)
		for (auto [asked, given] : sizes) {
			v4l2_format f{};
			f.type = type;
			f.fmt.pix_mp.pixelformat = V4L2_PIX_FMT_H264;
			// Two planes are asked for, so the check below shows that the driver cuts a coded
			// format down to one plane.
			f.fmt.pix_mp.num_planes = 2;
			f.fmt.pix_mp.plane_fmt[0].sizeimage = asked;
			// A non-zero pitch is passed in, so the zero expected afterwards shows the driver
			// overwrote it.
			f.fmt.pix_mp.plane_fmt[0].bytesperline = 64;
			ASSERT_EQ(user().ioctl(fd, VIDIOC_TRY_FMT, &f), 0) << type;
			EXPECT_EQ(f.fmt.pix_mp.num_planes, 1u) << type;
			// Worked cases: asking 4096 gives 4096, asking 0 gives 0x300000, and asking 0x300001
			// (one byte over 3 MiB) is cut back to 0x300000.
			EXPECT_EQ(f.fmt.pix_mp.plane_fmt[0].sizeimage, given) << type << " " << asked;
			EXPECT_EQ(f.fmt.pix_mp.plane_fmt[0].bytesperline, 0u) << type;
		}
}

TEST_F(MfcTest, NodesNameThemselvesAndTheDriver)
{
	start();
	// Registered decoder first; opening the encoder starts nothing in the hardware.
	const char *const nodes[][2] = {{"/dev/video1", "s5p-mfc-enc"}, {"/dev/video0", "s5p-mfc-dec"}};
	// The encoder is opened first, so the boot count can show that it starts nothing; the
	// decoder's open is then the one that boots the firmware.
	for (const auto &[path, card] : nodes) {
		int fd = user().open(path, O_RDWR);
		ASSERT_GE(fd, 0) << path;
		v4l2_capability cap{};
		ASSERT_EQ(user().ioctl(fd, VIDIOC_QUERYCAP, &cap), 0);
		EXPECT_STREQ(reinterpret_cast<const char *>(cap.card), card);
		EXPECT_STREQ(reinterpret_cast<const char *>(cap.driver), "s5p-mfc");
		// bus_info is "platform:" followed by the codec's platform device name.
		EXPECT_STREQ(reinterpret_cast<const char *>(cap.bus_info), "platform:12c30000.codec");
		// Exactly these three capability bits are expected; any extra bit fails the comparison.
		EXPECT_EQ(cap.device_caps, (u32)(V4L2_CAP_VIDEO_M2M_MPLANE | V4L2_CAP_STREAMING | V4L2_CAP_EXT_PIX_FORMAT));
		// The boot count runs across the loop: 0 after the encoder's open and 1 after the
		// decoder's.
		EXPECT_EQ(mfc().boots(), std::string(card) == "s5p-mfc-dec" ? 1u : 0u);
		user().close(fd);
	}
}

TEST_F(MfcTest, RunProgramShowsNodesFormatsAndTheParsedHeader)
{
	start();
	std::vector<std::string> report;
	// The empty string returned by probe_codec is what the test requires; report collects the
	// lines compared below.
	ASSERT_EQ(vesk::handset::probe_codec(user(), report), "");
	// The lines must match in full and in order, ending with the HEVC header parse that resolves
	// to 1920x1080 NM12.
	EXPECT_EQ(report, (std::vector<std::string>{
				  "nodes: /dev/video0 s5p-mfc-dec, /dev/video1 s5p-mfc-enc",
				  "s5p-mfc-dec coded in: H264 M264 H263 MPG1 MPG2 MPG4 XVID VC1G VC1L VP80 HEVC VP90",
				  "s5p-mfc-dec raw out: NM12 NM21 YM12 YM21",
				  "s5p-mfc-enc raw in: NM12 NM21 YM12 YM21",
				  "s5p-mfc-enc coded out: H264 MPG4 H263 VP80 HEVC",
				  "HEVC header parsed: 1920x1080 NM12, first buffer (1000 bytes) kept for the data after the header",
			  }));
	// 0x10000000 is the same window start that the Pool cases expect on version 13.
	EXPECT_EQ(mfc().boot_base(), std::optional<uint64_t>(0x10000000));
	EXPECT_EQ(mfc().firmware_version(), 0x191122u);
	// The program's decoder instance must be gone once its file is closed.
	EXPECT_EQ(mfc().open_instances(), 0u) << "the program's instance closed with its file";
}

// --- Probe: the firmware pool ---

struct PoolCase {
	// Suffix of the generated test name.
	const char *name;
	Variant variant;
	const char *args;
	// The DMA mask expected on the codec device while the pool is allocated. For example,
	// 0x107fffff = 0x10000000 + 8 MiB - 1, the last byte an 8 MiB pool starting at the window can
	// reach; with 16 MiB it becomes 0x10ffffff.
	u64 mask_at_alloc;
	// Size in bytes of the first coherent allocation the driver makes, which is the pool.
	size_t pool;
	// The IOVA the firmware is expected to boot from.
	dma_addr_t base;
};

class Pool : public MfcTest, public ::testing::WithParamInterface<PoolCase> {};

TEST_P(Pool, SitsAtTheWindowStartOnVersion13)
{
	const PoolCase &c = GetParam();
	// boot_board brings up the machine without loading the driver, so the hook installed next sees
	// the driver's very first allocation.
	boot_board(c.variant);
	std::vector<std::pair<size_t, u64>> allocs;
	struct device *dev = codec_dev();
	// The hook records the size and the mask in force for each coherent allocation made for the
	// codec device; returning false lets every allocation go through.
	vesk::mm::set_fail_coherent([&](const struct device *d, size_t size, u64 mask) {
		// Allocations for other devices are ignored, so allocs[0] is the driver's pool.
		if (d == dev)
			allocs.emplace_back(size, mask);
		return false;
	});
	// c.args is passed as module parameters, for example "mem=16M".
	load(c.args);
	ASSERT_FALSE(allocs.empty());
	EXPECT_EQ(allocs[0].first, c.pool);
	EXPECT_EQ(allocs[0].second, c.mask_at_alloc);
	// The mask is the platform's again after the pool.
	EXPECT_EQ(dma_get_mask(dev), DMA_BIT_MASK(32));
	// Cleared here, so the last check sees only allocations made after the firmware booted.
	allocs.clear();

	// The firmware boots from the pool's start, through the System MMU.
	int fd = decoder();
	ASSERT_GE(fd, 0);
	EXPECT_EQ(mfc().boot_base(), std::optional<uint64_t>(c.base));
	// The System MMU model is looked up by its node name; dynamic_cast yields null if that model
	// has another type.
	auto *mmu = dynamic_cast<vesk::hw::SysMmu *>(machine().model("sysmmu@12c50000"));
	ASSERT_NE(mmu, nullptr);
	EXPECT_TRUE(mmu->enabled());
	EXPECT_EQ(mmu->faults(), 0u);
	struct iommu_domain *domain = iommu_get_domain_for_dev(dev);
	ASSERT_NE(domain, nullptr);
	// iommu_iova_to_phys returns 0 for an unmapped IOVA, so a non-zero result means the pool's
	// first page is mapped.
	EXPECT_NE(iommu_iova_to_phys(domain, c.base), 0u);
	EXPECT_EQ(iommu_iova_to_phys(domain, c.base - 4096), 0u) << "nothing mapped below the pool";
	EXPECT_TRUE(mfc().running());
	EXPECT_EQ(mfc().regs().value(Mfc::FW_VERSION), 0x191122u);
	EXPECT_TRUE(log_matching("not at the window start").empty());
	// Later buffers are allocated under the 32-bit mask.
	ASSERT_EQ(feed(fd, V4L2_PIX_FMT_HEVC, 4096, stream(1920, 1080, 16)), 0);
	// Feeding an HEVC stream makes the driver allocate more buffers, which the hook, still
	// installed, records.
	ASSERT_FALSE(allocs.empty());
	EXPECT_EQ(allocs[0].second, DMA_BIT_MASK(32));
}

// For the older case, 0xff800000 = 4 GiB - 8 MiB, the top 8 MiB under the 32-bit limit. mem=8192K
// is 8 MiB, so it expects the same as the default.
INSTANTIATE_TEST_SUITE_P(
	Probe, Pool,
	::testing::Values(PoolCase{"default", Variant::V13, "", 0x107fffff, 8u << 20, 0x10000000},
			  PoolCase{"mem16M", Variant::V13, "mem=16M", 0x10ffffff, 16u << 20, 0x10000000},
			  PoolCase{"mem8192K", Variant::V13, "mem=8192K", 0x107fffff, 8u << 20, 0x10000000},
			  // No window on the older codec: the pool goes top-down under 4 GiB.
			  PoolCase{"older", Variant::Older, "", DMA_BIT_MASK(32), 8u << 20, 0xff800000}),
	[](const auto &info) { return std::string(info.param.name); });

TEST_F(MfcTest, PoolOutsideTheWindowWarnsAndBootsFromItsAddress)
{
	boot_board();
	// Something else holds the window's start in the codec's address space.
	struct device *dev = codec_dev();
	// held receives the IOVA of the buffer that occupies the window start ahead of the driver.
	dma_addr_t held;
	// The mask is narrowed to the window's first 8 MiB so this buffer lands at 0x10000000, then
	// restored before load so the driver starts from the platform mask.
	ASSERT_EQ(dma_set_mask_and_coherent(dev, 0x107fffff), 0);
	void *cpu = dma_alloc_coherent(dev, 8 << 20, &held, GFP_KERNEL);
	ASSERT_EQ(dma_set_mask_and_coherent(dev, DMA_BIT_MASK(32)), 0);
	ASSERT_NE(cpu, nullptr);
	// This confirms the buffer got the window start, so the driver's pool has to go elsewhere.
	ASSERT_EQ(held, 0x10000000u);

	load();
	// The pool ended up at 0x0f800000, 8 MiB below the window start 0x10000000; the log prints the
	// IOVA as 16 hex digits.
	EXPECT_TRUE(log_has("s5p-mfc 12c30000.codec: firmware at IOVA 0x000000000f800000, not at the window start"))
		<< dmesg();
	int fd = decoder();
	ASSERT_GE(fd, 0);
	EXPECT_EQ(mfc().boot_base(), std::optional<uint64_t>(0x0f800000));
	EXPECT_TRUE(mfc().booted_outside_window());
	// The node is closed and the module removed before the occupying buffer is freed, so the
	// driver's pool goes first.
	close_node(fd);
	ASSERT_EQ(vesk::rmmod("s5p_mfc"), 0);
	dma_free_coherent(dev, 8 << 20, cpu, held);
}

TEST_F(MfcTest, FirmwareThatNeedsTheWindowStartDoesNotBootOutsideIt)
{
	// This knob on the codec model, as the test name says, makes firmware that boots only from the
	// window start.
	boot_board(Variant::V13, {{"codec@12c30000", "window_start_only", "1"}});
	struct device *dev = codec_dev();
	dma_addr_t held;
	// The same occupying allocation as in the previous test forces the pool down to 0x0f800000.
	ASSERT_EQ(dma_set_mask_and_coherent(dev, 0x107fffff), 0);
	void *cpu = dma_alloc_coherent(dev, 8 << 20, &held, GFP_KERNEL);
	ASSERT_EQ(dma_set_mask_and_coherent(dev, DMA_BIT_MASK(32)), 0);
	ASSERT_NE(cpu, nullptr);
	load();
	// The warning is still logged once at load; the failure shows only when the decoder's open
	// starts the hardware.
	EXPECT_EQ(log_matching("not at the window start").size(), 1u);
	// Opening the decoder is what boots the firmware, so the refused boot surfaces as -ETIMEDOUT
	// from the open.
	EXPECT_EQ(decoder(), -ETIMEDOUT);
	// error_lines counts the lines from s5p_mfc_init_hw that carry this text; exactly one is
	// expected.
	EXPECT_EQ(error_lines("s5p_mfc_init_hw", "firmware did not boot"), 1u) << dmesg();
	// The driver still tried the pool's actual address.
	EXPECT_EQ(mfc().boot_base(), std::optional<uint64_t>(0x0f800000));
	ASSERT_EQ(vesk::rmmod("s5p_mfc"), 0);
	dma_free_coherent(dev, 8 << 20, cpu, held);
}

struct ProbeFailCase {
	const char *name;
	// Module parameters for the probe.
	const char *args;
	// Text that must appear in the log.
	const char *line;
};

class BadMem : public MfcTest, public ::testing::WithParamInterface<ProbeFailCase> {};

TEST_P(BadMem, RefusesTheProbe)
{
	const ProbeFailCase &c = GetParam();
	// start passes c.args to the module, so the bad mem value reaches the probe.
	start(Variant::V13, c.args);
	EXPECT_FALSE(log_matching(c.line).empty()) << dmesg();
	// A refused probe leaves no decoder, so opening it fails with -ENODEV.
	EXPECT_EQ(decoder(), -ENODEV);
}

// not_a_size echoes the bad argument in its message; too_small leaves room for the firmware but
// not for the 30720-byte device context.
INSTANTIATE_TEST_SUITE_P(
	Probe, BadMem,
	::testing::Values(ProbeFailCase{"not_a_size", "mem=lots", "no memory for the firmware and context buffers (mem=lots)"},
			  // Room for the firmware but not for the device context.
			  ProbeFailCase{"too_small", "mem=1M", "no room for 30720 bytes in the firmware pool"}),
	[](const auto &info) { return std::string(info.param.name); });

class PoolFails : public MfcTest, public ::testing::WithParamInterface<ProbeFailCase> {};

TEST_P(PoolFails, ProbeFailsWithItsSize)
{
	boot_board();
	// The pool is the first coherent allocation the probe makes, so this failure hits it.
	vesk::mm::fail_next_coherent_alloc();
	load(GetParam().args);
	// The message names the requested size: 8 MiB by default and 16 MiB with mem=16M.
	EXPECT_EQ(error_lines("s5p_mfc_configure_common_memory", GetParam().line), 1u) << dmesg();
	EXPECT_EQ(decoder(), -ENODEV);
	// A failed probe leaves no bound device in the driver's sysfs directory.
	EXPECT_TRUE(user().glob("/sys/bus/platform/drivers/s5p-mfc/12c30000.codec").empty());
	// The mask is back even so.
	EXPECT_EQ(dma_get_mask(codec_dev()), DMA_BIT_MASK(32));
}

INSTANTIATE_TEST_SUITE_P(
	Probe, PoolFails,
	::testing::Values(ProbeFailCase{"default", "", "failed to preallocate 8 MiB for the firmware and context buffers"},
			  ProbeFailCase{"mem16M", "mem=16M",
					"failed to preallocate 16 MiB for the firmware and context buffers"}),
	[](const auto &info) { return std::string(info.param.name); });

TEST_F(MfcTest, ClockRunsFromProbeToUnbindWithoutGating)
{
	boot_board();
	ASSERT_TRUE(mfc().clock_on);
	// The clock is off before the module is loaded.
	EXPECT_FALSE(mfc().clock_on());
	load();
	EXPECT_TRUE(mfc().clock_on()) << "on with no node open";
	int fd = decoder();
	ASSERT_GE(fd, 0);
	// Feeding a stream opens an instance, so the firmware runs before the close.
	ASSERT_EQ(feed(fd, V4L2_PIX_FMT_H264, 4096, stream(640, 480, 16)), 0);
	run_ms(1);
	close_node(fd);
	EXPECT_FALSE(mfc().running());
	EXPECT_TRUE(mfc().clock_on()) << "the last close stops the firmware, not the clock";
	ASSERT_EQ(vesk::rmmod("s5p_mfc"), 0);
	// Only removing the module turns the clock off.
	EXPECT_FALSE(mfc().clock_on());
}

// --- Hardware start ---

struct VersionCase {
	const char *name;
	Variant variant;
	// Set as the codec model's hw_version knob; std::to_string writes it in decimal.
	uint64_t hw_version;
	// Whether exactly one "unexpected version" error line is expected.
	bool error;
};

class HwVersion : public MfcTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(HwVersion, OnlyLogsAnUnexpectedOne)
{
	const VersionCase &c = GetParam();
	// Only the codec model's version knob changes between cases; no module arguments are passed.
	start(c.variant, "", {{"codec@12c30000", "hw_version", std::to_string(c.hw_version)}});
	int fd = decoder();
	ASSERT_GE(fd, 0) << "init goes on whatever the version";
	// Only the version-13 case with 0x1310 logs; older variants never check the version.
	EXPECT_EQ(error_lines("s5p_mfc_init_hw", "unexpected MFC hardware version 0x1310"), c.error ? 1u : 0u)
		<< dmesg();
	// The device initialised: an instance opens.
	ASSERT_EQ(feed(fd, V4L2_PIX_FMT_H264, 4096, stream(640, 480, 16)), 0);
	EXPECT_EQ(mfc().open_instances(), 1u);
	// The first command the driver sends, in every case, is the system init.
	EXPECT_EQ(mfc().commands().front(), Mfc::H2R_SYS_INIT);
}

INSTANTIATE_TEST_SUITE_P(Init, HwVersion,
			 ::testing::Values(VersionCase{"expected", Variant::V13, 0x1300, false},
					   VersionCase{"different", Variant::V13, 0x1310, true},
					   // Older variants do not look.
					   VersionCase{"older", Variant::Older, 0x1310, false}),
			 [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace mfc_test
