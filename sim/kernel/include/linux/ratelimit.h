#pragma once
#include <linux/ratelimit_types.h>
