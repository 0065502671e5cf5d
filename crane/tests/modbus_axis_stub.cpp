// Stand-in for the axis stop while the axis commands are not in the library:
// the same writes (locate coil off, then ReqFreq 0 for X, Y and Z). Weak, so
// the real one wins as soon as it is linked.
#include "crane/modbus_client.h"
#include "crane/plc_registers.h"

namespace crane {

__attribute__((weak)) common::Status ModbusClient::StopAxis(const std::string&) {
  std::optional<common::Error> first;
  for (const auto& a : {plc::kAxisX, plc::kAxisY, plc::kAxisZ}) {
    auto st = WriteSingleCoil(a.CoilLocate, false);
    if (st.ok()) st = WriteSingleRegister(a.RegReqFreq, 0);
    if (!st.ok() && !first) first = st.error();
  }
  if (first) return *first;
  return common::OkStatus();
}

}  // namespace crane

namespace crane {

__attribute__((weak)) void ModbusClient::SetDefaultRefZ(double z_mm) {
  std::unique_lock lk(mu_);
  defaultRefZMm_ = z_mm;
}

}  // namespace crane
