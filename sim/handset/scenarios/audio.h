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
struct Options;

// Appends what happened to report; false when a step failed.
bool run_audio(Machine &m, const Options &opts, std::vector<std::string> &report);
// A sleep woken by the RTC after 100 ms; the state write's result.
int try_sleep(Machine &m, User &user);

} // namespace vesk::handset
