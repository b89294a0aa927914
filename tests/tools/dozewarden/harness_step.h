// What the harness is waiting for now, so that a test that hangs can say
// where (see the watchdog in fixture.h). what must outlive the step.
#pragma once

void harness_step(const char *what);
const char *current_harness_step();
