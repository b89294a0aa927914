#pragma once

/*
 * Releases the pad retention of the TOP_OUT pad groups in mask (bits 10 to
 * 19) that the PMU holds after a firmware sleep. Non-zero when a group was
 * released, 0 when none in mask was held (or there is no PMU).
 */
int exynos9820_sleep_release_pads(unsigned int mask);
