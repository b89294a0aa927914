/*
 * An empty definition of start_attempt, the step that follows every gate.
 */
#include "sleep_cycle.h"

void start_attempt(void)
{
}
