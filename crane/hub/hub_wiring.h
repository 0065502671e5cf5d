// hub_wiring.h: HubWiring, what start-up gives the hub manager: the hub's
// address and line, the machine and PLC objects, the workflows it drives
// and the send and connection overrides. The fields are set before Start and
// not changed afterwards, so every part of the manager reads them freely.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "crane/machine/statemachine.h"

namespace crane {

class ModbusClient;
class ScanWorkflow;
class GrabManager;
class LoadWorkflow;

struct HubWiring {
  HubWiring(std::string addrPort_, uint32_t lineNo_, std::shared_ptr<StateMachine> sm_,
            std::shared_ptr<ModbusClient> mb_)
      : addrPort(std::move(addrPort_)), lineNo(lineNo_), sm(std::move(sm_)), mb(std::move(mb_)) {}

  const std::string addrPort;
  const uint32_t lineNo;
  const std::shared_ptr<StateMachine> sm;  // may be null
  const std::shared_ptr<ModbusClient> mb;  // may be null
  // Not owned: these objects hold the manager too, start-up owns all of them.
  ScanWorkflow* scanWf = nullptr;
  GrabManager* grabMgr = nullptr;
  LoadWorkflow* loadWf = nullptr;
  // Unset: the link's own Send / IsConnected.
  std::function<void(const std::string& line)> sendFn;
  std::function<bool()> isConnFn;
};

}  // namespace crane
