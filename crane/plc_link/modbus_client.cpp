// ModbusClient: construction, stop and the operations that span the parts.
#include "crane/plc_link/modbus_client.h"

#include "libcommon/logger.h"

namespace crane {

std::shared_ptr<ModbusClient> NewModbusClient(const ModbusClientOptions& opts) {
  return std::make_shared<ModbusClient>(opts);
}

ModbusClient::ModbusClient(const ModbusClientOptions& opts)
    : link_(opts.addr, opts.unit_id),
      poller_(opts, ModbusPoller::Parts{link_, picture_, triggers_, reference_, params_, axes_}) {}

ModbusClient::~ModbusClient() {
  Stop();
}

void ModbusClient::Stop() {
  // A false from the poller leaves the link alone. The poll task has to end before the close,
  // because any later transaction would dial the PLC again.
  if (!poller_.Stop()) return;
  link_.Close();
}

void ModbusClient::SetAddr(const std::string& addr) {
  {
    // One session spans both calls, so no transaction with the new PLC can run before the picture
    // has been told of the change.
    ModbusLink::Session io(link_);
    link_.Retarget(io, addr);
    picture_.AddressChanged();
  }
  common::Logf("[Modbus] Target address updated to: %s", addr.c_str());
}

ModbusClientOptions ModbusClient::GetOptions() const {
  ModbusClientOptions o;
  o.addr = link_.GetAddr();
  o.unit_id = link_.GetUnitId();
  poller_.FillBlocks(o);
  return o;
}

}  // namespace crane
