// The video codec (MFC): its model on the codec node, behind its System MMU
// and its clock unit's gate.
#pragma once

namespace vesk::hw {
class Mfc;
}

namespace vesk::handset {

class Machine;

// Gives each codec model the gate its "clocks" names.
void connect_codec(Machine &m);
// The board's codec model, if it has one.
hw::Mfc *codec_model(Machine &m);

} // namespace vesk::handset
