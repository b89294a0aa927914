/*
 * Declares the task-freezer queries and hooks that kernel threads use around system sleep.
 */
#pragma once
#include <linux/types.h>

bool freezing(struct task_struct *p);
bool try_to_freeze(void);
void set_freezable(void);
bool pm_freezing_active(void);
