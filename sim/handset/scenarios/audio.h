// The sound part of a run: a tone through the speaker, a recording from the
// codec, and the sleep that waits for the ABOX to power down.
#pragma once

#include <string>
#include <vector>

namespace vesk {
class User;
}

namespace vesk::handset {

class Machine;
class Steps;
struct Options;

// Appends what happened to report, a failed step to steps; false then.
bool run_audio(Machine &m, const Options &opts, std::vector<std::string> &report, Steps &steps);
// A sleep woken by the RTC after 100 ms; the state write's result.
int try_sleep(Machine &m, User &user);

} // namespace vesk::handset
