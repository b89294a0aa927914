// What the S6E3FA7 should receive from its driver, built from the DDI's
// command tables: each command as its bytes, command byte first.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace vesk::test {

using Command = std::vector<uint8_t>;
using Commands = std::vector<Command>;

Commands operator+(Commands a, const Commands &b);

// Manufacturer commands between the opening and closing codes of a key.
Commands under_f0(std::initializer_list<Command> cmds);
Commands under_9f(std::initializer_list<Command> cmds);

Commands aor_block(int brightness);
Commands mdnie_block();
// Sleep-out to the end of the initialisation, before mDNIe and AOR.
Commands init_block();
Commands prepare_block(int brightness);
Commands enable_block();
Commands disable_block();
Commands unprepare_block();
// Always-on display: the enter block for a level (2, 10, 30, 60) and the exit block.
Commands lpm_enter_block(int level);
Commands lpm_exit_block();

// The self clock. The time command carries the local time the driver read,
// which tests take from what was sent (time_of) and check on its own.
Command time_command(int x, int y, bool h24, int hour, int minute, int second);
Commands time_block(const Command &time);
Commands clock_stop_block();
// The clock stop, then the image in side-RAM writes of at most 496 bytes.
Commands upload_block(const std::vector<uint8_t> &image);
// Only the image transfer of one attempt, without the clock stop before it.
Commands upload_attempt(const std::vector<uint8_t> &image);
Commands self_move_block(bool on);

} // namespace vesk::test
