#include "display.h"

#include "../model_registry.h"

#include "mm/phys_space.h"

namespace vesk::handset {

namespace {

// Dark blue fading to teal from top to bottom, with a white frame round the edge.
void paint_boot_picture(uint8_t *p)
{
	for (uint32_t y = 0; y < 2280; y++)
		for (uint32_t x = 0; x < 1080; x++, p += 4) {
			bool edge = x < 8 || y < 8 || x >= 1072 || y >= 2272;
			uint8_t g = uint8_t(y * 160 / 2280);
			p[0] = edge ? 0xff : 0x60; // B
			p[1] = edge ? 0xff : g;    // G
			p[2] = edge ? 0xff : 0x10; // R
			p[3] = 0xff;
		}
}

hw::Picture as_sent(const uint8_t *p)
{
	hw::Picture pic(1080, 2280);
	for (size_t i = 0; i < size_t(1080) * 2280; i++) {
		pic.rgb[i * 3] = p[i * 4 + 2];
		pic.rgb[i * 3 + 1] = p[i * 4 + 1];
		pic.rgb[i * 3 + 2] = p[i * 4];
	}
	return pic;
}

} // namespace

DisplayOutput::DisplayOutput(hw::ModelContext &ctx)
	: Decon0(ctx), panel_(ctx.clock, ctx.checker), decon2_(ctx, knobs())
{
	connect_panel(panel_);
	// A picture already placed there (by a test) is the bootloader's.
	uint8_t *fb = phys().ram_ptr(BOOT_PICTURE_ADDR, BOOT_PICTURE_BYTES);
	if (!fb) {
		fb = phys().add_ram(BOOT_PICTURE_ADDR, BOOT_PICTURE_BYTES, "boot picture", RamKind::Reserved);
		if (fb)
			paint_boot_picture(fb);
	}
	if (fb)
		panel_.set_picture(as_sent(fb)); // the bootloader has been sending it
	knobs().set("buffer_addr", std::to_string(BOOT_PICTURE_ADDR));
}

std::vector<hw::Model::Window> DisplayOutput::windows()
{
	return {{hw::Decon2::DECON2_PHYS, 0x1000, &decon2_.decon_regs()},
		{hw::Decon2::IDMA_PHYS, 0x1000, &decon2_.idma_regs()},
		{hw::Decon2::DPP_PHYS, 0x1000, &decon2_.dpp_regs()}};
}

const RegisterModel decon0_model("samsung,exynos9820-decon-handover",
				 [](const BoardNode &, hw::ModelContext &ctx) {
					 return std::make_unique<DisplayOutput>(ctx);
				 });

} // namespace vesk::handset
