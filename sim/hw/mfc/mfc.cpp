/*
 * Models the codec block's host interface through hooks on its register block. A RISC_ON write
 * starts a boot and an HOST2RISC_INT write issues a command. Each finishes COMMAND_NS later on the
 * shared clock, and every answer goes through reply(). running_ and busy_ are rechecked by those
 * delayed events, so a stop or reset in between drops them. firmware_image and seq_header build
 * inputs that pass the checks below.
 */
#include "mfc.h"

#include <algorithm>
#include <cstring>

namespace vesk::hw {

namespace {

void put32(std::vector<uint8_t> &b, size_t at, uint32_t v)
{
	for (int i = 0; i < 4; i++)
		b[at + i] = uint8_t(v >> (8 * i));
}

uint32_t get32(const uint8_t *p)
{
	return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Adds whole 32-bit words with wrap-around and leaves out 1 to 3 trailing bytes, so 01 00 00 00 02
// 00 00 00 sums to 3.
uint32_t payload_sum(const uint8_t *p, size_t bytes)
{
	uint32_t sum = 0;
	for (size_t i = 0; i + 4 <= bytes; i += 4)
		sum += get32(p + i);
	return sum;
}

// seq_header writes these bytes first and seq_header_command searches for them; width and height
// follow at offsets 8 to 11.
constexpr uint8_t SEQ_MARK[8] = {0x00, 0x00, 0x01, 0xf5, 'M', 'F', 'C', 'H'};

} // namespace

// Payload words come from a fixed-seed shift-and-xor sequence, so equal arguments give equal
// images. The header is written last because its checksum covers the finished payload.
std::vector<uint8_t> Mfc::firmware_image(uint32_t version, uint32_t size)
{
	// The size is at least a header, then rounded down to whole words: 5 becomes 16 and 0x1003
	// becomes 0x1000.
	size = std::max(size, FirmwareHeader::SIZE) & ~3u;
	std::vector<uint8_t> img(size);
	uint32_t x = 0x2545f491;
	for (size_t i = FirmwareHeader::SIZE; i < size; i += 4) {
		x ^= x << 13, x ^= x >> 17, x ^= x << 5;
		put32(img, i, x);
	}
	put32(img, 0, FirmwareHeader::MAGIC);
	put32(img, 4, version);
	put32(img, 8, size);
	put32(img, 12, payload_sum(img.data() + FirmwareHeader::SIZE, size - FirmwareHeader::SIZE));
	return img;
}

// width 1920 (0x780) gives h[8] = 0x80 and h[9] = 0x07; bytes 12 to 15 stay zero.
std::vector<uint8_t> Mfc::seq_header(uint16_t width, uint16_t height)
{
	std::vector<uint8_t> h(SEQ_HEADER_BYTES);
	std::memcpy(h.data(), SEQ_MARK, sizeof(SEQ_MARK));
	h[8] = uint8_t(width), h[9] = uint8_t(width >> 8);
	h[10] = uint8_t(height), h[11] = uint8_t(height >> 8);
	return h;
}

// ro masks mark the bits that writes leave alone, so RISC_ON keeps only bit 0.
Mfc::Mfc(std::string name, ModelContext &ctx)
	: Model(std::move(name)), ctx_(ctx),
	  regs_("mfc", SIZE,
		{
			{.name = "RISC_ON",
			 .offset = RISC_ON,
			 .ro = ~1u,
			 .post_write =
				 [this](Register &, uint32_t v) {
					 // Clearing bit 0 only drops running_; a boot already scheduled sees that and
					 // does nothing.
					 if (v & 1)
						 start();
					 else
						 running_ = false;
				 }},
			{.name = "MFC_RESET",
			 .offset = MFC_RESET,
			 .write_only = true,
			 .post_write =
				 [this](Register &r, uint32_t v) {
					 if (v & 1)
						 reset();
					 r.value = 0;
				 }},
			{.name = "RISC_BASE_ADDRESS", .offset = RISC_BASE_ADDRESS},
			{.name = "HOST2RISC_CMD", .offset = HOST2RISC_CMD},
			{.name = "HOST2RISC_INT",
			 .offset = HOST2RISC_INT,
			 .post_write =
				 [this](Register &r, uint32_t v) {
					 // The register is cleared before command() runs, so each write is a fresh
					 // request and nothing stays pending in it.
					 r.value = 0;
					 if (v & 1)
						 command();
				 }},
			{.name = "H2R_ARG0", .offset = H2R_ARG0},
			{.name = "H2R_ARG1", .offset = H2R_ARG1},
			{.name = "RISC2HOST_CMD", .offset = RISC2HOST_CMD},
			{.name = "RISC2HOST_INT",
			 .offset = RISC2HOST_INT,
			 .post_write = [this](Register &, uint32_t) { update_irq(); }},
			{.name = "RISC2HOST_STATUS", .offset = RISC2HOST_STATUS, .ro = ~0u},
			{.name = "FW_VERSION", .offset = FW_VERSION, .ro = ~0u},
			{.name = "RET_INSTANCE_ID", .offset = RET_INSTANCE_ID, .ro = ~0u},
			{.name = "INSTANCE_ID", .offset = INSTANCE_ID},
			{.name = "CODEC_TYPE", .offset = CODEC_TYPE},
			{.name = "D_CPB_BUFFER_ADDR", .offset = D_CPB_BUFFER_ADDR},
			{.name = "D_CPB_BUFFER_SIZE", .offset = D_CPB_BUFFER_SIZE},
			{.name = "D_CPB_BUFFER_OFFSET", .offset = D_CPB_BUFFER_OFFSET},
			{.name = "D_STREAM_DATA_SIZE", .offset = D_STREAM_DATA_SIZE},
			{.name = "MFC_VERSION",
			 .offset = MFC_VERSION,
			 .ro = ~0u,
			 .post_read = [this](Register &, uint32_t) { return uint32_t(hw_version_); }},
			{.name = "D_DISPLAY_DELAY", .offset = D_DISPLAY_DELAY},
			{.name = "D_DEC_OPTIONS", .offset = D_DEC_OPTIONS},
			{.name = "D_SEI_ENABLE", .offset = D_SEI_ENABLE},
			{.name = "D_DISPLAY_FRAME_WIDTH", .offset = D_DISPLAY_FRAME_WIDTH, .ro = ~0u},
			{.name = "D_DISPLAY_FRAME_HEIGHT", .offset = D_DISPLAY_FRAME_HEIGHT, .ro = ~0u},
			{.name = "D_DECODED_NAL_SIZE", .offset = D_DECODED_NAL_SIZE, .ro = ~0u},
			{.name = "D_INIT_OPTIONS", .offset = D_INIT_OPTIONS},
		},
		&ctx.checker)
{
	regs_.reset();
	// The result of clock_check is ignored here, so an access with the clock off is reported but
	// still takes effect.
	regs_.trace = [this](const RegisterAccess &a) { clock_check(a.write ? "write" : "read"); };
	knobs().define("hw_version", &hw_version_, "what the hardware-version register (0xF028) reads");
	knobs().define("fw_boot_fails", &fw_boot_fails_, "the firmware never reports that it booted");
	knobs().define("no_irq", &no_irq_, "the interrupt line never rises");
	knobs().define("seq_header_error", &seq_header_error_,
		       "sequence-header commands end with an error status");
	knobs().define("window_start_only", &window_start_only_,
		       "the firmware refuses to boot from a base other than the window start");
}

bool Mfc::clock_check(const char *what)
{
	if (!clock_on || clock_on())
		return true;
	regs_.report(std::string("register ") + what + " with the mfc clock off");
	return false;
}

size_t Mfc::open_instances() const
{
	return size_t(std::count_if(instances_.begin(), instances_.end(), [](const Instance &i) { return i.open; }));
}

void Mfc::reset()
{
	// Instance records are kept, and boots_, fw_version_ and next_instance_ are left alone, so ids
	// keep counting across resets. busy_ false makes a command still in flight end without an
	// answer.
	running_ = false;
	busy_ = false;
	for (auto &i : instances_)
		i.open = false;
	regs_.value(RISC_ON) = 0;
	regs_.value(FW_VERSION) = 0;
	regs_.value(RISC2HOST_CMD) = 0;
	regs_.value(RISC2HOST_INT) = 0;
	regs_.value(RISC2HOST_STATUS) = 0;
	update_irq();
}

void Mfc::start()
{
	if (running_)
		return;
	running_ = true;
	// The base is taken now, so writes to RISC_BASE_ADDRESS during the delay do not change this
	// boot.
	uint64_t base = regs_.value(RISC_BASE_ADDRESS);
	ctx_.clock.schedule_in(COMMAND_NS, [this, base] {
		if (!running_)
			return;
		// The boot is counted before any check, so boots() includes boots that fail. A failed boot
		// posts no reply and leaves FW_VERSION at 0.
		boots_++;
		boot_base_ = base;
		if (fw_boot_fails_ || (window_start_only_ && base != WINDOW_START))
			return;
		// The boot ROM checks the image where the base points, through the MMU.
		uint8_t head[FirmwareHeader::SIZE];
		if (!ctx_.memory.read(base, head) || get32(head) != FirmwareHeader::MAGIC)
			return;
		uint32_t size = get32(head + 8);
		// Rejecting sizes below the header keeps the payload length from underflowing.
		if (size < FirmwareHeader::SIZE || size > (64u << 20))
			return;
		std::vector<uint8_t> img(size);
		if (!ctx_.memory.read(base, img) ||
		    payload_sum(img.data() + FirmwareHeader::SIZE, size - FirmwareHeader::SIZE) != get32(head + 12))
			return;
		// An image whose version word is 0 boots, but command() then refuses every command.
		fw_version_ = get32(head + 4);
		regs_.value(FW_VERSION) = fw_version_;
		reply(R2H_FW_STATUS_RET);
	});
}

void Mfc::command()
{
	// Every command is logged. A rejected one gets a report but no answer, so busy_ and the
	// interrupt stay as they were.
	uint32_t cmd = regs_.value(HOST2RISC_CMD);
	commands_.push_back(cmd);
	if (!running_ || !regs_.value(FW_VERSION)) {
		regs_.report("command " + std::to_string(cmd) + " while the firmware is not running");
		return;
	}
	if (busy_) {
		regs_.report("command " + std::to_string(cmd) + " before the last one was answered");
		return;
	}
	if (regs_.value(RISC2HOST_INT)) {
		regs_.report("command " + std::to_string(cmd) + " while the last answer is not cleared");
		return;
	}
	busy_ = true;
	// These are copied now, while seq_header_command reads its registers only when the command
	// runs.
	uint32_t arg0 = regs_.value(H2R_ARG0), arg1 = regs_.value(H2R_ARG1);
	uint32_t codec = regs_.value(CODEC_TYPE), inst = regs_.value(INSTANCE_ID);
	ctx_.clock.schedule_in(COMMAND_NS, [this, cmd, arg0, arg1, codec, inst] {
		if (!busy_)
			return;
		auto find = [this](uint32_t id) -> Instance * {
			for (auto &i : instances_)
				if (i.id == id && i.open)
					return &i;
			return nullptr;
		};
		switch (cmd) {
		case H2R_SYS_INIT:
			reply(arg0 && arg1 ? R2H_SYS_INIT_RET : R2H_ERR_RET, arg0 && arg1 ? 0 : ERR_BAD_COMMAND);
			break;
		case H2R_OPEN_INSTANCE:
			if (!arg0 || !arg1) {
				reply(R2H_ERR_RET, ERR_BAD_COMMAND);
				break;
			}
			// Ids start at 0 and are handed out in order.
			instances_.push_back({next_instance_, codec, arg0, arg1, true});
			regs_.value(RET_INSTANCE_ID) = next_instance_++;
			reply(R2H_OPEN_INSTANCE_RET);
			break;
		case H2R_SEQ_HEADER:
			if (!find(inst)) {
				reply(R2H_ERR_RET, ERR_BAD_INSTANCE);
				break;
			}
			seq_header_command();
			break;
		case H2R_CLOSE_INSTANCE:
			if (Instance *i = find(inst)) {
				i->open = false;
				regs_.value(RET_INSTANCE_ID) = inst;
				reply(R2H_CLOSE_INSTANCE_RET);
			} else {
				reply(R2H_ERR_RET, ERR_BAD_INSTANCE);
			}
			break;
		default:
			reply(R2H_ERR_RET, ERR_BAD_COMMAND);
			break;
		}
	});
}

void Mfc::seq_header_command()
{
	// Each call logs one SeqCommand, the error paths included.
	SeqCommand c{};
	c.instance = regs_.value(INSTANCE_ID);
	c.cpb_addr = regs_.value(D_CPB_BUFFER_ADDR);
	c.cpb_size = regs_.value(D_CPB_BUFFER_SIZE);
	c.cpb_offset = regs_.value(D_CPB_BUFFER_OFFSET);
	c.stream_size = regs_.value(D_STREAM_DATA_SIZE);
	c.display_delay = regs_.value(D_DISPLAY_DELAY);
	c.options = regs_.value(D_DEC_OPTIONS);
	c.init_options = regs_.value(D_INIT_OPTIONS);
	c.sei = regs_.value(D_SEI_ENABLE);
	// The stream must lie inside the CPB the host described.
	if (uint64_t(c.cpb_offset) + c.stream_size > c.cpb_size) {
		// Summed in 64 bits so the check cannot wrap: offset 0x100 with a 0x1000-byte stream in a
		// 0x1000-byte CPB gives 0x1100, and the answer is ERR_CPB_TOO_SMALL.
		seq_commands_.push_back(c);
		reply(R2H_ERR_RET, ERR_CPB_TOO_SMALL);
		return;
	}
	std::vector<uint8_t> stream(c.stream_size);
	bool read = ctx_.memory.read(uint64_t(c.cpb_addr) + c.cpb_offset, stream);
	auto at = read ? std::search(stream.begin(), stream.end(), std::begin(SEQ_MARK), std::end(SEQ_MARK))
		       : stream.end();
	size_t pos = size_t(at - stream.begin());
	// With no marker, pos equals the stream size and this fails. A 20-byte stream with the marker
	// at 8 fails too, since 8 + 16 > 20.
	c.header_found = read && pos + SEQ_HEADER_BYTES <= stream.size();
	seq_commands_.push_back(c);
	if (!c.header_found || seq_header_error_) {
		reply(R2H_ERR_RET, ERR_NO_HEADER);
		return;
	}
	const uint8_t *h = stream.data() + pos;
	regs_.value(D_DISPLAY_FRAME_WIDTH) = uint32_t(h[8] | h[9] << 8);
	regs_.value(D_DISPLAY_FRAME_HEIGHT) = uint32_t(h[10] | h[11] << 8);
	// A marker at 4 gives 20 bytes consumed.
	regs_.value(D_DECODED_NAL_SIZE) = uint32_t(pos + SEQ_HEADER_BYTES);
	reply(R2H_SEQ_DONE_RET);
}

void Mfc::reply(uint32_t cmd, uint32_t status)
{
	// busy_ drops first, so the next command is accepted once RISC2HOST_INT is 0 again.
	busy_ = false;
	regs_.value(RISC2HOST_CMD) = cmd;
	regs_.value(RISC2HOST_STATUS) = status;
	regs_.value(RISC2HOST_INT) = 1;
	update_irq();
}

void Mfc::update_irq()
{
	irq_.set_level(!no_irq_ && regs_.value(RISC2HOST_INT) != 0);
}

} // namespace vesk::hw
