/*
 * Turns fault codes into error texts and reads codes back out of those texts. ToError flattens a
 * FaultError into a plain common::Error, so the code survives only in the "[Fault ..." header.
 * FindFaultError recovers it by walking the cause chain and parsing each level's text against a
 * header rebuilt by the same function that wrote it. The classifiers work on a failed axis wait
 * instead, choosing a code from the error's kind and then from phrases in its message.
 */
#include "crane/machine/fault_codes.h"

#include <cstdlib>
#include <map>
#include <string_view>

#include "libcommon/gofmt.h"

namespace crane {
namespace {

// Code 0 must stay in the table: Description reads it with at(0) for negative codes, and at()
// throws on a missing key.
const std::map<FaultCode, std::string>& faultTable() {
  // Built once on first use and never changed, so it is read without a lock.
  static const std::map<FaultCode, std::string> table = {
      {0, "无故障 (No fault)"},
      {101, "扫描启动失败：Modbus 未连接"},
      {102, "扫描启动失败：软限位参数无效或全为 0"},
      {103, "扫描第 1 步失败：启动 Z 轴移动至最高位失败"},
      {104, "扫描第 1 步失败：Z 轴移动至最高位运动异常或到位超时"},
      {105, "扫描第 2 步失败：启动 Y 轴移动至中间位失败"},
      {106, "扫描第 2 步失败：Y 轴移动至中间位运动异常或到位超时"},
      {107, "扫描第 3 步失败：启动 X 轴移动至最小位失败"},
      {108, "扫描第 3 步失败：X 轴移动至最小位运动异常或到位超时"},
      {109, "扫描第 5 步失败：启动 X 轴扫描移动至最大位失败"},
      {110, "扫描第 5 步失败：X 轴扫描移动至最大位运动异常或到位超时"},
      {111, "扫描中断：轴驱动报告故障（故障线圈 1503/1513/1523 为 1）"},
      {112, "扫描中断：轴定位运动超时"},
      {113, "扫描中断：运动过程中 Modbus 通信断开超过 3 秒"},
      {114, "扫描中断：人工或外部命令主动停止扫描"},
      {115, "扫描后续失败：3D 车厢点云识别结果无效"},
      {116, "扫描后续失败：3D 地面基准圆识别结果无效"},
      {117, "自动排布失败：读取 PLC 排布/规划参数寄存器（1110~1115, 1230）失败"},
      {118, "自动排布失败：PLC 吨包参数（直径/高度/数量，1110/1111/1230）无效"},
      {119, "自动排布失败：车厢吨包排布（place）计算失败"},
      {120, "自动规划失败：装车吊装路径规划（plan）计算失败"},
      {201, "装车启动失败：Modbus 未连接"},
      {202, "装车启动失败：抓斗管理器未初始化"},
      {203, "装车启动失败：无有效装车吊装计划（需先执行 place 和 plan）"},
      {204, "装车启动失败：根据 PLC 参数自动计算车厢吨包排布（place）失败"},
      {205, "装车启动失败：自动计算装车吊装计划（plan）失败"},
      {206, "装车启动失败：指定的起始步号超出范围"},
      {207, "装车中断：抓袋动作（写寄存器 1237/1225 或等待抓袋完成）执行失败或超时"},
      {208, "装车中断：启动 Z 轴提升至最高位失败"},
      {209, "装车中断：Z 轴提升至最高位运动异常或到位超时"},
      {210, "装车中断：触发口字形吊具变形（写寄存器 1227=1）失败"},
      {211, "装车中断：启动 X 轴水平移动失败"},
      {212, "装车中断：启动 Y 轴水平移动失败"},
      {213, "装车中断：X/Y 轴水平移动到位超时或运动异常"},
      {214, "装车中断：等待口字形吊具变形完成（寄存器 1227==0）超时"},
      {215, "装车中断：启动 Z 轴下降至放袋高度失败"},
      {216, "装车中断：Z 轴下降至放袋高度到位超时或运动异常"},
      {217, "装车中断：最终抓斗释放复位 grab(0) 执行失败或超时"},
      {218, "装车中断：人工或外部命令主动停止装车"},
      {219, "装车中断：轴驱动报告故障（故障线圈 1503/1513/1523 为 1）"},
  };
  return table;
}

// Code 104 with register value -104 begins "[Fault 104 (reg=-104): ". parseLevel expects exactly
// these separators, so a change to the format has to be made there too.
std::string header(FaultCode code, int reg) {
  return common::Sprintf("[Fault %d (reg=%d): %s]", code, reg, Description(code).c_str());
}

// The kind a cause carries somewhere in its chain, so that a fault built on a
// cancellation still reads as cancelled.
common::ErrorKind chainKind(const common::Error& e) {
  // The outermost kind other than kGeneric wins, even when a deeper level carries a different one.
  for (const common::Error* c = &e; c != nullptr; c = c->Cause()) {
    if (c->Kind() != common::ErrorKind::kGeneric) return c->Kind();
  }
  return common::ErrorKind::kGeneric;
}

// Takes an optional minus and at most six digits off the front of `s`; on failure `s` is left as
// it was. The cap keeps strtol far from overflow, and a seventh digit stays in `s`, where the
// caller's next step rejects it.
bool consumeInt(std::string_view& s, long& out) {
  size_t i = 0;
  if (i < s.size() && s[i] == '-') i++;
  size_t digits = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - digits < 6) i++;
  if (i == digits) return false;
  out = std::strtol(std::string(s.substr(0, i)).c_str(), nullptr, 10);
  s.remove_prefix(i);
  return true;
}

bool consume(std::string_view& s, std::string_view prefix) {
  if (s.substr(0, prefix.size()) != prefix) return false;
  s.remove_prefix(prefix.size());
  return true;
}

// Reads one chain level's own text back as a fault error. The whole header
// must match what FaultError::Error writes for that code.
std::optional<FaultError> parseLevel(const common::Error& level) {
  std::string_view s = level.Text();
  long code = 0, reg = 0;
  // The range check comes before the cast to int16_t, which could otherwise turn a large number
  // into a different, valid-looking code. `reg` is parsed only for its shape; the comparison with
  // the rebuilt header checks its value, so code 104 with reg=-103 is refused.
  if (!consume(s, "[Fault ") || !consumeInt(s, code) || !consume(s, " (reg=") ||
      !consumeInt(s, reg) || code < INT16_MIN || code > INT16_MAX) {
    return std::nullopt;
  }
  FaultError fe;
  fe.Code = static_cast<FaultCode>(code);
  std::string want = header(fe.Code, fe.RegValue());
  if (level.Text().compare(0, want.size(), want) != 0) return std::nullopt;
  std::string_view rest = std::string_view(level.Text()).substr(want.size());
  if (!rest.empty()) {
    if (rest[0] != ' ') return std::nullopt;
    // The cause comes back as one flat error holding the remaining text and this level's kind; its
    // own chain is not rebuilt.
    fe.Err = common::Error(std::string(rest.substr(1)), level.Kind());
  }
  return fe;
}

}  // namespace

std::string Description(FaultCode code) {
  const auto& table = faultTable();
  auto it = table.find(code);
  if (it != table.end()) return it->second;
  if (code <= 0) return table.at(0);
  return common::Sprintf("未知故障码 (%d)", code);
}

std::string FaultError::Error() const {
  std::string out = header(Code, RegValue());
  if (Err) out += " " + Err->Message();
  return out;
}

common::Error FaultError::ToError() const {
  // The cause enters the new error as text, so its kind has to be passed along separately.
  return common::Error(Error(), Err ? chainKind(*Err) : common::ErrorKind::kGeneric);
}

common::Error NewFaultError(FaultCode code, std::optional<common::Error> cause) {
  return FaultError{code, std::move(cause)}.ToError();
}

std::optional<FaultError> FindFaultError(const common::Error& err) {
  // The outermost fault wins. When fault 205 is built on fault 120 the inner header is merely text
  // behind the outer one, so 205 is found.
  for (const common::Error* e = &err; e != nullptr; e = e->Cause()) {
    if (auto fe = parseLevel(*e)) return fe;
  }
  return std::nullopt;
}

FaultCode ExtractFaultCode(const common::Error& err, FaultCode fallback) {
  auto fe = FindFaultError(err);
  // A header with code 0 or below gives the fallback; deeper levels are not searched for another
  // fault.
  if (fe && fe->Code > 0) return fe->Code;
  return fallback;
}

FaultCode ExtractFaultCode(const common::Status& st, FaultCode fallback) {
  if (st.ok()) return kFaultNone;
  return ExtractFaultCode(st.error(), fallback);
}

namespace {
// These phrases must match the wording of the axis errors. If that wording changes, the
// classifiers return their fallback without any sign of it.
bool isAxisFault(const std::string& text) {
  return text.find("entered FAULT state") != std::string::npos ||
         text.find("reported a fault") != std::string::npos;
}
}  // namespace

FaultCode classifyScanMotionFault(const common::Status& st, FaultCode fallback) {
  if (st.ok()) return kFaultNone;
  // Cancellation is tested before the text, so a cancelled wait whose message also mentions an
  // axis fault still gives 114, not 111.
  if (st.error().Is(common::ErrorKind::kCancelled)) return kFaultScanStopped;
  std::string text = st.error().Message();
  if (isAxisFault(text)) return kFaultScanAxisFault;
  if (text.find("modbus disconnected during axis") != std::string::npos) return kFaultScanLinkLost;
  return fallback;
}

// A lost link has no code of its own here: with fallback 209, a disconnect message gives 209.
FaultCode classifyLoadMotionFault(const common::Status& st, FaultCode fallback) {
  if (st.ok()) return kFaultNone;
  if (st.error().Is(common::ErrorKind::kCancelled)) return kFaultLoadStopped;
  if (isAxisFault(st.error().Message())) return kFaultLoadAxisFault;
  return fallback;
}

}  // namespace crane
