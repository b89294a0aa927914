#pragma once
/* Link types (ARPHRD_*) from the uapi header. */
#include <linux/if.h>
#include_next <linux/if_arp.h>
