#pragma once
/* Interface names and flags (IFNAMSIZ, IFF_*) and struct ifreq from the uapi header. */
#include <sys/socket.h>
#include_next <linux/if.h>
