#pragma once
/*
 * Host headers name variables __init: include them before the markers exist,
 * so that their include guards keep the markers out of them.
 */
#include <cstdlib>
#include <memory>
#include <numeric>

#define __init
#define __exit
#define __initdata
#define __exitdata
