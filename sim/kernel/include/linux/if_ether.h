#pragma once
/* Protocol numbers (ETH_P_*) from the uapi header. */
#include <linux/types.h>
#include_next <linux/if_ether.h>
