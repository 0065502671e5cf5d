// register_map.h: the simulator's Modbus holding-register, coil and
// discrete-input table over a PlcState. Axis blocks sit at 500/510/520 (X/Y/Z)
// with aliases at 1500/1510/1520; soft limits at 1000..1011 (int32 pairs, low
// word first); the Y middle at 1040/1041; command registers 1224, 1225, 1227
// and 1237. Every other address reads 0 and refuses writes.
//
// The caller holds the state lock; none of these block.
#pragma once

#include <cstdint>

#include "plc/process_model.h"

namespace plc {

// The 16-bit value a holding-register read returns (function codes 3 and 4).
uint16_t readRegister(const PlcState& state, uint16_t address);
// Applies one register write; false when the address refuses writes.
bool writeRegister(PlcState& state, uint16_t address, uint16_t value);
// Stores one half of a soft limit; index 0..11 counts from register 1000.
void writeLimitRegister(PlcState& state, int index, uint16_t value);

bool readCoil(const PlcState& state, uint16_t address);
// Applies one coil write; false when the address refuses writes.
bool writeCoil(PlcState& state, uint16_t address, bool on);
bool readDiscreteInput(const PlcState& state, uint16_t address);

// The Y middle: the midpoint of the Y limits, truncated toward zero.
int32_t yMiddle(const PlcState& state);

}  // namespace plc
