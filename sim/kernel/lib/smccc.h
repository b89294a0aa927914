// The secure monitor behind arm_smccc_smc(): the handset installs one per
// machine (the modem's secure services); without one every call gets -1.
#pragma once

#include <linux/arm-smccc.h>

#include <array>
#include <functional>

namespace vesk {

using SecureMonitor = std::function<arm_smccc_res(const std::array<unsigned long, 8> &args)>;
void set_secure_monitor(SecureMonitor monitor);

} // namespace vesk
