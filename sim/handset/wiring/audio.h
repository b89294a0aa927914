// The handset's audio: the ABOX with CMU_AUD, the CS47L93 codec on UAIF0
// and the two CS35L41 amplifiers on UAIF1, and the PMU's audio pad retention
// and DSP power.
#pragma once

namespace vesk::handset {

class Machine;

// Puts the codec and the amplifiers on the ABOX's serial buses and gives the
// ABOX the PMU's pad retention and DSP power.
void connect_audio(Machine &m);

} // namespace vesk::handset
