// config.h: crane.json, crane's one settings file.
//
// LoadConfig reads it once at start-up, before any component is built, into
// the process-wide Config record; the start-up code then hands each key to its
// component. Every key is optional and has a built-in default; a missing,
// unreadable or undecodable file leaves crane running on the defaults. crane
// never writes the file. LoadConfig itself applies the cargo and plan
// settings (cargo_settings.h) and the reference file path.
//
// The record carries no lock: it is filled on the main thread before any
// other thread starts and only read afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace crane {

struct Config {
  std::string ModbusAddr = "127.0.0.1:502";    // modbus_addr
  uint8_t ModbusUnitID = 1;                    // modbus_unit_id
  uint16_t ModbusStartAddr = 500;              // modbus_start_addr
  uint16_t ModbusRegCount = 28;                // modbus_reg_count
  int ModbusPollMs = 200;                      // modbus_poll_ms
  int ModbusTimeoutMs = 3000;                  // modbus_timeout_ms (applied when > 0)
  uint16_t LimitsStartAddr = 1000;             // limits_start_addr
  uint16_t LimitsRegCount = 53;                // limits_reg_count (0: no limits block)
  int LimitsPollMs = 5000;                     // limits_poll_ms (<= 0: no periodic read)
  std::string HubAddrPort = "127.0.0.1:8888";  // hub_addr_port
  uint32_t HubLineNo = 123456;                 // hub_line_no
  bool Debug = false;                          // debug (decoded, no effect)
  bool HideSub = true;                         // hide_sub
  bool AutoProc = true;                        // auto_proc
  int16_t DefaultFreq = 25;                    // default_freq, Hz
  double DefaultSpeedMmS = 25.0;               // default_speed_mm_s (when default_freq <= 0)
  double PosToleranceMm = 20.0;                // pos_tolerance_mm
  double PosToleranceXYMm = 20.0;              // pos_tolerance_xy_mm
  double PosToleranceZMm = 16.0;               // pos_tolerance_z_mm
  double VelToleranceMmS = 1.0;                // vel_tolerance_mm_s
  int AxisTimeoutSec = 300;                    // axis_timeout_sec (scan)
  int LoadTimeoutSec = 3600;                   // load_timeout_sec (< 1 means 3600)
  std::optional<int> LoadAxisTimeoutSec;       // load_axis_timeout_sec
  double SoftLimitMarginMm = 1000.0;           // soft_limit_margin_mm (applied when >= 0)
  std::string PlanAlignment = "negative";      // plan_alignment
  std::string LoadAlignment = "negative";      // load_alignment
  std::optional<int16_t> LoadDir;              // load_dir
  uint16_t LoadDirReg = 1116;                  // load_dir_reg
  double LoadMarginMm = 50.0;                  // load_margin_mm
  double Layer1CenterGapMm = 100.0;            // layer1_center_gap_mm
  std::string CargoAlignment;                  // cargo_alignment (older name of load_alignment)
  double RopeLengthMm = 300.0;                 // rope_length_mm
  std::optional<double> RopeLength;            // rope_length
  double Layer2SettleMm = 200.0;               // layer2_settle_mm
  bool LoadStepMode = false;                   // load_step_mode
  uint16_t LoadTriggerReg = 1223;              // load_trigger_reg (0: the poll does not watch it)
  uint16_t ScanTriggerReg = 1224;              // scan_trigger_reg (0: the poll does not watch it)
  uint16_t GrabTriggerReg = 1225;              // grab_trigger_reg
  uint16_t GrabCountReg = 1237;                // grab_count_reg
  uint16_t TransformTriggerReg = 1227;         // transform_trigger_reg
  std::string RefFile;               // ref_file (default: reference.json in the data folder)
  double DefaultRefZMm = -1000.0;    // default_ref_z_mm
  std::optional<double> RefZMm;      // ref_z_mm
  double HookGrabThresholdMm = 2.0;  // hook_grab_threshold_mm
};

// The built-in defaults, RefFile set to reference.json in the data folder.
Config DefaultConfig();

// Decodes one crane.json text on top of `cfg`. Keys match without regard to
// case; null leaves a key as it is (optional keys become absent); unknown keys
// are ignored. A value of the wrong type or out of its field's range fails the
// decode, but every other key of the file is still taken. Returns the first
// problem, or an empty string on success.
std::string DecodeConfig(const std::string& text, Config& cfg);

// The process-wide record, filled by LoadConfig.
Config& AppConfig();

// Fills AppConfig() from the first of "crane.json" in the working directory
// and crane.json beside the executable that reads and decodes, applies the
// post-load rules and settings, and logs "[Config] ..." lines.
void LoadConfig();
// The same over explicit candidate paths; returns the record.
Config LoadConfigFrom(const std::vector<std::string>& candidates);

// Where LoadConfig hands a non-empty ref_file: the reference store's
// SetReferenceFilePath, registered by whoever links the store in. Until then
// the path is kept in Config::RefFile only.
using ReferencePathSetter = void (*)(const std::string& path);
void SetReferencePathSetter(ReferencePathSetter fn);

}  // namespace crane
