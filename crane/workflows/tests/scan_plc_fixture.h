// scan_plc_fixture.h: a polled Modbus client on a real server for the scan
// workflow's peer tests, with a workflow whose hub texts are captured and
// whose waits use short periods. Test code only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "crane/plc_link/modbus_client.h"
#include "crane/workflows/scan_workflow.h"
#include "crane/machine/statemachine.h"
#include "crane/workflows/tests/scan_test_env.h"
#include "libcommon/testing/wait_until.h"

namespace crane::testing {

using common::testing::WaitUntil;

// Hub texts a workflow sent, in order; `onSend` runs on the sender's task.
struct HubTexts {
  std::mutex mu;
  std::vector<std::string> list;
  std::function<void(const std::string&)> onSend;
  std::vector<std::string> Get() {
    std::lock_guard lk(mu);
    return list;
  }
  bool Has(const std::string& t) {
    auto l = Get();
    return std::find(l.begin(), l.end(), t) != l.end();
  }
};

class ScanPeerFixture : public HomeEnv {
 protected:
  // A started client of `addr` polling every 20 ms, and the workflow on it.
  void Connect(const std::string& addr) {
    ModbusClientOptions o;
    o.addr = addr;
    o.poll_ms = 20;
    o.limits_poll_ms = 60000;
    mb_ = NewModbusClient(o);
    mb_->SetTimeoutMs(500);
    mb_->SetScanTriggerReg(1224);
    mb_->Start();
    ASSERT_TRUE(WaitUntil([&] {
      return mb_->IsConnected() && mb_->GetStats().SuccessCount >= 3 &&
             mb_->GetLimitsData().last_read.has_value();
    })) << mb_->GetStats().LastError;
    sm_ = std::make_shared<StateMachine>();
    wf_ = std::make_unique<ScanWorkflow>(mb_, sm_, nullptr);
    wf_->SetHubSender(
        [h = hub_](const std::string& t) {
          std::function<void(const std::string&)> hook;
          {
            std::lock_guard lk(h->mu);
            h->list.push_back(t);
            hook = h->onSend;
          }
          if (hook) hook(t);
        },
        [] { return true; });
    wf_->SetPollInterval(std::chrono::milliseconds(20));
    ScanTiming t;
    t.progress_every = std::chrono::milliseconds(150);
    t.link_loss_limit = std::chrono::milliseconds(300);
    t.standstill = std::chrono::milliseconds(300);
    t.scanner_start_pause = std::chrono::milliseconds(300);
    wf_->SetTiming(t);
  }
  void TearDown() override {
    wf_.reset();  // joins a run still finishing
    if (mb_) mb_->Stop();
    HomeEnv::TearDown();
  }

  std::shared_ptr<HubTexts> hub_ = std::make_shared<HubTexts>();
  std::shared_ptr<ModbusClient> mb_;
  std::shared_ptr<StateMachine> sm_;
  std::unique_ptr<ScanWorkflow> wf_;
};

}  // namespace crane::testing
