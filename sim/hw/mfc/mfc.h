// The Multi Format Codec block (MFC) of the Exynos 9820, as far as its
// firmware's host interface goes up to a stream's sequence header.
//
// The host resets the RISC, gives it the firmware's base address and starts
// it; the firmware boots from that base through the block's System MMU once
// its image passes a header check, and says so with a RISC-to-host command.
// Commands go the other way in HOST2RISC_CMD with their arguments, signalled
// by a write to HOST2RISC_INT; each is answered after a short while with a
// RISC-to-host command, a status word and a level interrupt that stays up
// until the host writes 0 to RISC2HOST_INT.
//
// Commands: system init (argument 0/1: the device context's address and
// size), open instance (the codec-type word at 0xF00C; arguments: the
// instance context's address and size; answers the instance id), sequence
// header (reads the stream from the CPB by DMA and looks for a header,
// answers its picture size and the bytes consumed up to its end, or an
// error status), close instance.
//
// Register window 0; interrupt 0.
#pragma once

#include "support/model.h"
#include "support/register_block.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace vesk::hw {

class Mfc : public Model {
public:
	// Host interface.
	static constexpr uint32_t RISC_ON = 0x0000;
	static constexpr uint32_t MFC_RESET = 0x0004;
	static constexpr uint32_t RISC_BASE_ADDRESS = 0x0008;
	static constexpr uint32_t HOST2RISC_CMD = 0x0010;
	static constexpr uint32_t HOST2RISC_INT = 0x0014;
	static constexpr uint32_t H2R_ARG0 = 0x0018;
	static constexpr uint32_t H2R_ARG1 = 0x001c;
	static constexpr uint32_t RISC2HOST_CMD = 0x0030;
	static constexpr uint32_t RISC2HOST_INT = 0x0034;
	static constexpr uint32_t RISC2HOST_STATUS = 0x0038;
	// Firmware-level registers.
	static constexpr uint32_t FW_VERSION = 0xf000;
	static constexpr uint32_t RET_INSTANCE_ID = 0xf004;
	static constexpr uint32_t INSTANCE_ID = 0xf008;
	static constexpr uint32_t CODEC_TYPE = 0xf00c;
	static constexpr uint32_t D_CPB_BUFFER_ADDR = 0xf010;
	static constexpr uint32_t D_CPB_BUFFER_SIZE = 0xf014;
	static constexpr uint32_t D_CPB_BUFFER_OFFSET = 0xf018;
	static constexpr uint32_t D_STREAM_DATA_SIZE = 0xf01c;
	static constexpr uint32_t MFC_VERSION = 0xf028;
	static constexpr uint32_t D_DISPLAY_DELAY = 0xf030;
	static constexpr uint32_t D_DEC_OPTIONS = 0xf034;
	static constexpr uint32_t D_SEI_ENABLE = 0xf038;
	static constexpr uint32_t D_DISPLAY_FRAME_WIDTH = 0xf040;
	static constexpr uint32_t D_DISPLAY_FRAME_HEIGHT = 0xf044;
	static constexpr uint32_t D_DECODED_NAL_SIZE = 0xf048;
	static constexpr uint32_t D_INIT_OPTIONS = 0xf0c8;
	static constexpr uint32_t SIZE = 0x10000;

	// HOST2RISC_CMD.
	static constexpr uint32_t H2R_SYS_INIT = 1;
	static constexpr uint32_t H2R_OPEN_INSTANCE = 2;
	static constexpr uint32_t H2R_SEQ_HEADER = 3;
	static constexpr uint32_t H2R_CLOSE_INSTANCE = 5;
	// RISC2HOST_CMD.
	static constexpr uint32_t R2H_SYS_INIT_RET = 1;
	static constexpr uint32_t R2H_OPEN_INSTANCE_RET = 2;
	static constexpr uint32_t R2H_SEQ_DONE_RET = 3;
	static constexpr uint32_t R2H_CLOSE_INSTANCE_RET = 5;
	static constexpr uint32_t R2H_FW_STATUS_RET = 0x0f;
	static constexpr uint32_t R2H_ERR_RET = 0x20;
	// RISC2HOST_STATUS of an error.
	static constexpr uint32_t ERR_NO_HEADER = 0x0c1;
	static constexpr uint32_t ERR_BAD_INSTANCE = 0x0c2;
	static constexpr uint32_t ERR_BAD_COMMAND = 0x0c3;
	static constexpr uint32_t ERR_CPB_TOO_SMALL = 0x0c4;

	// The codec's address window starts here; firmware elsewhere boots but
	// depends on the hardware's tolerance.
	static constexpr uint64_t WINDOW_START = 0x10000000;
	static constexpr uint64_t COMMAND_NS = 50'000;

	// The firmware image: a header, then the payload the checksum covers.
	struct FirmwareHeader {
		static constexpr uint32_t MAGIC = 0x5743464d; // "MFCW"
		static constexpr uint32_t SIZE = 16;
		uint32_t magic;
		uint32_t version; // what FW_VERSION reads after the boot
		uint32_t size;	  // whole image, header included
		uint32_t checksum; // sum of the payload's 32-bit words
	};
	static std::vector<uint8_t> firmware_image(uint32_t version, uint32_t size);

	// A stream's sequence header as this firmware finds it: a start code,
	// a marker, then width and height (16 bits each, little-endian).
	static constexpr uint32_t SEQ_HEADER_BYTES = 16;
	static std::vector<uint8_t> seq_header(uint16_t width, uint16_t height);

	Mfc(std::string name, ModelContext &ctx);

	MmioDevice *mmio(size_t reg_index) override { return reg_index == 0 ? &regs_ : nullptr; }
	IrqLine *irq(size_t index) override { return index == 0 ? &irq_ : nullptr; }

	// Whether the block's clock runs; the wiring connects it to the clock unit.
	std::function<bool()> clock_on;

	// What tests and the handset look at.
	struct Instance {
		uint32_t id;
		uint32_t codec_type;
		uint32_t context_addr;
		uint32_t context_size;
		bool open;
	};
	// The words of one sequence-header command as the hardware took them.
	struct SeqCommand {
		uint32_t instance;
		uint32_t cpb_addr;
		uint32_t cpb_size;
		uint32_t cpb_offset;
		uint32_t stream_size;
		uint32_t display_delay;
		uint32_t options;
		uint32_t init_options; // 0xF0C8
		uint32_t sei;
		bool header_found;
	};
	RegisterBlock &regs() { return regs_; }
	bool running() const { return running_; }
	// Boots seen, and the base of the last one.
	unsigned boots() const { return boots_; }
	std::optional<uint64_t> boot_base() const { return boot_base_; }
	// The version of the last image that booted.
	uint32_t firmware_version() const { return fw_version_; }
	bool booted_outside_window() const { return boot_base_ && *boot_base_ != WINDOW_START; }
	const std::vector<Instance> &instances() const { return instances_; }
	size_t open_instances() const;
	const std::vector<SeqCommand> &seq_commands() const { return seq_commands_; }
	std::vector<uint32_t> commands() const { return commands_; }

private:
	void reset();
	void start();
	void command();
	void reply(uint32_t cmd, uint32_t status = 0);
	void seq_header_command();
	void update_irq();
	bool clock_check(const char *what);

	ModelContext &ctx_;
	IrqLine irq_;
	RegisterBlock regs_;
	bool running_ = false;
	bool busy_ = false;
	unsigned boots_ = 0;
	std::optional<uint64_t> boot_base_;
	uint32_t fw_version_ = 0;
	uint32_t next_instance_ = 0;
	std::vector<Instance> instances_;
	std::vector<SeqCommand> seq_commands_;
	std::vector<uint32_t> commands_;

	// Knobs.
	uint64_t hw_version_ = 0x1300;
	bool fw_boot_fails_ = false;
	bool no_irq_ = false;
	bool seq_header_error_ = false;
	bool window_start_only_ = false;
};

} // namespace vesk::hw
