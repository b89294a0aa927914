// What the harness is waiting for now, so that a test that hangs can say
// where (see the watchdog in fixture.h); and what went wrong while it
// tore the sandbox down, for the test to report.
#pragma once

#include <string>
#include <vector>

// what must outlive the step
void harness_step(const char *what);
const char *current_harness_step();

void harness_fault(const std::string &what);
std::vector<std::string> take_harness_faults();
