/*
 * Boots the handset with a brcmfmac host-wake line, loads radiolane, runs the machine a while,
 * then prints the kernel log.
 */
#include "handset_fixture.h"
#include "module/loader.h"
#include <cstdio>
namespace {
class Smoke : public vesk::test::HandsetTest {
	std::string kernel_cmdline() const override { return "console=ttySAC0 brcmfmac.host_wake=gpa2:3"; }
};
TEST_F(Smoke, Boots)
{
	boot();
	ASSERT_EQ(vesk::modprobe("radiolane"), 0);
	machine().run_for(200'000'000ull);
	std::fprintf(stderr, "%s", dmesg().c_str());
}
}
