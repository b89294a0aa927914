// Memory left allocated is reported with the code that allocated it, and the
// slab's size limit holds as the kernel's.
#include "kernel_fixture.h"
#include "module/loader.h"

#include <linux/slab.h>

#include <string>

namespace {

// The kernel's largest slab on arm64 with 4 KiB pages.
constexpr size_t KMALLOC_MAX_SIZE = 4u << 20;

using vesk::modprobe;
using vesk::rmmod;
using vesk::test::KernelTest;

// The allocator the module uses at init, and whether the object is kept past unload or freed
// first.
struct LeakCase {
	const char *alloc;
	bool keep;
};

class ModuleLeak : public KernelTest, public ::testing::WithParamInterface<LeakCase> {};

TEST_P(ModuleLeak, IsReportedWithItsAllocationSite)
{
	const LeakCase &c = GetParam();
	// Parameters are passed as one string, for example "alloc=kcalloc keep=1".
	ASSERT_EQ(modprobe("testmod_leak", std::string("alloc=") + c.alloc + (c.keep ? " keep=1" : "")), 0);
	ASSERT_EQ(rmmod("testmod_leak"), 0);
	auto bugs = take_bugs("leak");
	if (!c.keep) {
		EXPECT_TRUE(bugs.empty()) << bugs.front().text;
		return;
	}
	ASSERT_EQ(bugs.size(), 1u) << dmesg();
	const std::string &text = bugs[0].text;
	// rfind from position 0 tests for a prefix. The report gives the object's address, its 24-byte
	// size, and testmod_leak_init with an offset and the module name in brackets.
	EXPECT_EQ(text.rfind("module testmod_leak exited with unreferenced object 0x", 0), 0u) << text;
	EXPECT_NE(text.find("(size 24), allocated by testmod_leak_init()+0x"), std::string::npos) << text;
	EXPECT_NE(text.find(" [testmod_leak]"), std::string::npos) << text;
	EXPECT_EQ(bugs[0].where.rfind("testmod_leak_init()+0x", 0), 0u) << bugs[0].where;
	EXPECT_TRUE(log_has("kmemleak: " + text));
}

INSTANTIATE_TEST_SUITE_P(
	Kernel, ModuleLeak,
	::testing::Values(LeakCase{"kmalloc", false}, LeakCase{"kmalloc", true}, LeakCase{"kzalloc", true},
			  LeakCase{"kcalloc", true}, LeakCase{"kmalloc_array", true}, LeakCase{"krealloc", true},
			  LeakCase{"krealloc", false}, LeakCase{"kstrdup", true}, LeakCase{"kasprintf", true},
			  LeakCase{"kvmalloc", true}, LeakCase{"kvzalloc", true}, LeakCase{"vmalloc", true},
			  LeakCase{"vzalloc", true}, LeakCase{"vzalloc", false}),
	[](const auto &info) { return std::string(info.param.alloc) + (info.param.keep ? "_kept" : "_freed"); });

// What is still allocated when the machine goes is reported then, once.
TEST_F(KernelTest, LeftAtTheMachinesEndIsReported)
{
	// The fixture's kernel is dropped first, so the inner kernel is the only machine. Its
	// destruction at the end of the block produces the report, and a fresh fixture kernel is made
	// afterward for the rest of the test and TearDown.
	kernel_.reset();
	std::vector<vesk::BugReport> seen;
	{
		vesk::Kernel k(vesk::test::fixture_config());
		k.report_hook = [&](const vesk::BugReport &b) { seen.push_back(b); };
		// Only the 40-byte object is left, since the 16-byte one is freed at once. So exactly one
		// leak is reported, with this test's body as its site.
		void *kept = kzalloc(40, GFP_KERNEL);
		kfree(kmalloc(16, GFP_KERNEL));
		ASSERT_NE(kept, nullptr);
	}
	kernel_ = std::make_unique<vesk::Kernel>(vesk::test::fixture_config());
	ASSERT_EQ(seen.size(), 1u);
	EXPECT_EQ(seen[0].kind, "leak");
	EXPECT_NE(seen[0].text.find("(size 40), allocated by "), std::string::npos) << seen[0].text;
	EXPECT_NE(seen[0].where.find("LeftAtTheMachinesEndIsReported"), std::string::npos) << seen[0].where;
}

struct SizeCase {
	const char *name;
	void *(*alloc)(size_t size);
	size_t size;
	bool ok;
	bool warns;
};

// Lets gtest print a case by its name instead of its raw bytes.
void PrintTo(const SizeCase &c, std::ostream *os)
{
	*os << c.name;
}

class SlabLimit : public KernelTest, public ::testing::WithParamInterface<SizeCase> {};

// kvfree takes memory from the slab, from vmalloc, or null, so one call frees any case's result.
TEST_P(SlabLimit, HoldsAsTheKernels)
{
	const SizeCase &c = GetParam();
	void *p = c.alloc(c.size);
	EXPECT_EQ(p != nullptr, c.ok);
	kvfree(p);
	EXPECT_EQ(take_bugs("warning").size(), c.warns ? 1u : 0u) << dmesg();
}

// KMALLOC_MAX_SIZE is 4 MiB, so the kcalloc case asks for 2097152 elements of 4 bytes, 8 MiB.
// kvmalloc falls back to vmalloc above the slab limit without a warning. GFP_ATOMIC gives kvzalloc
// no fallback, and it fails silently. __GFP_NOWARN silences the kzalloc failure.
INSTANTIATE_TEST_SUITE_P(
	Kernel, SlabLimit,
	::testing::Values(
		SizeCase{"kmalloc_largest", [](size_t n) { return kmalloc(n, GFP_KERNEL); }, KMALLOC_MAX_SIZE, true, false},
		SizeCase{"kmalloc_above", [](size_t n) { return kmalloc(n, GFP_KERNEL); }, KMALLOC_MAX_SIZE + 1, false, true},
		SizeCase{"kzalloc_above_nowarn", [](size_t n) { return kzalloc(n, GFP_KERNEL | __GFP_NOWARN); },
			 KMALLOC_MAX_SIZE + 1, false, false},
		SizeCase{"kcalloc_above", [](size_t n) { return kcalloc(n / 4, 4, GFP_KERNEL); }, 2 * KMALLOC_MAX_SIZE,
			 false, true},
		SizeCase{"kvmalloc_falls_back", [](size_t n) { return kvmalloc(n, GFP_KERNEL); }, 2 * KMALLOC_MAX_SIZE,
			 true, false},
		SizeCase{"kvzalloc_atomic_has_no_fallback", [](size_t n) { return kvzalloc(n, GFP_ATOMIC); },
			 2 * KMALLOC_MAX_SIZE, false, false},
		SizeCase{"vmalloc_has_no_slab_limit", [](size_t n) { return vmalloc(n); }, 2 * KMALLOC_MAX_SIZE, true,
			 false}),
	[](const auto &info) { return std::string(info.param.name); });

} // namespace
