// The interrupt controller as models and the handset drive it: a GIC whose
// shared peripheral interrupts (SPI n = hardware number n + 32) are lines a
// model raises and lowers. `true` means asserted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct device_node;

namespace vesk::irq {

void set_line(unsigned int spi, bool asserted);
// A single edge: latched for edge-triggered lines, taken once for level ones.
void pulse(unsigned int spi);
bool line_asserted(unsigned int spi);

// A GIC node: its domain belongs to the IRQ core, not to a platform device.
bool is_gic_node(const device_node *np);

// The SPI that interrupt `index` of a device-tree node names (its parent must be the GIC).
std::optional<unsigned int> spi_of_node(const device_node *np, int index);
// The SPI behind a Linux IRQ number, if it is a GIC SPI.
std::optional<unsigned int> spi_of_irq(unsigned int irq);
// The Linux IRQ number of an SPI once some driver or the board mapped it.
std::optional<unsigned int> irq_of_spi(unsigned int spi);

// Per-IRQ facts for tests and the PM core.
uint64_t count(unsigned int irq);
uint64_t unhandled(unsigned int irq);
unsigned int disable_depth(unsigned int irq);
bool masked(unsigned int irq); // disabled, or held masked for a one-shot thread
unsigned int wake_depth(unsigned int irq);
bool wake_enabled(unsigned int irq);

// Requested interrupts whose cookie is one of these ("irq 12 (name)"); the
// driver core's leak check after an unbind.
std::vector<std::string> held_by(const void *cookie, const void *other_cookie);

// /proc/interrupts.
std::string proc_interrupts();

} // namespace vesk::irq
