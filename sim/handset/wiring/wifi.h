// The Wi-Fi channel: the PCIe controller's model with the BCM4375 behind its
// root port, its PHY power from the PMU and sysreg, PERST# and WLAN_REG_ON
// from the pin controllers.
#pragma once

namespace vesk::hw {
class Exynos9820Pcie;
class Bcm4375;
} // namespace vesk::hw

namespace vesk::handset {

class Machine;

// Connects the controller and the chip to the pins and power they depend on.
void connect_wifi(Machine &m);
hw::Exynos9820Pcie *wifi_pcie(Machine &m);
hw::Bcm4375 *wifi_chip(Machine &m);

} // namespace vesk::handset
