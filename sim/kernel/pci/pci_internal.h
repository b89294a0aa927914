// What the handset and tests see of the PCI bus beyond the kernel's API.
#pragma once

#include <linux/pci.h>

#include <string>
#include <vector>

namespace vesk::pci {

// Every function found so far, in scan order.
std::vector<struct pci_dev *> devices();
// "pci:v000014E4d00004475sv...", as the device's modalias file reads.
std::string modalias_of(const struct pci_dev *dev);

} // namespace vesk::pci
