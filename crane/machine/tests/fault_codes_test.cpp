/*
 * Pins the texts of the fault codes, the way a code travels inside an error chain, and the sorting
 * of motion errors into codes. NewFaultError puts a code around a cause, Wrap adds context outside
 * it, and ExtractFaultCode searches from the outside in, giving the caller's fallback when it
 * finds no code. The two classifiers also take a fallback, and choose by the error's kind or by
 * phrases in its message.
 */
#include "crane/machine/fault_codes.h"

#include <gtest/gtest.h>

namespace crane {
namespace {

TEST(FaultCodeTest, Descriptions) {
  EXPECT_EQ(Description(0), "无故障 (No fault)");
  EXPECT_EQ(Description(-3), "无故障 (No fault)");
  // 150 lies in the gap between the ranges 101 to 120 and 201 to 219, so the text carries the
  // number itself.
  EXPECT_EQ(Description(150), "未知故障码 (150)");
  EXPECT_EQ(Description(113), "扫描中断：运动过程中 Modbus 通信断开超过 3 秒");
  EXPECT_EQ(Description(218), "装车中断：人工或外部命令主动停止装车");
  // Every code of both ranges has its own text.
  for (FaultCode c = 101; c <= 120; c++) EXPECT_EQ(Description(c).find("未知"), std::string::npos);
  for (FaultCode c = 201; c <= 219; c++) EXPECT_EQ(Description(c).find("未知"), std::string::npos);
  EXPECT_EQ(Description(121), "未知故障码 (121)");
}

TEST(FaultErrorTest, Texts) {
  FaultError fe{113, common::Error("x")};
  // The register form is the negated code, so 113 shows as -113; code 0 shows as plain 0.
  EXPECT_EQ(fe.Error(), "[Fault 113 (reg=-113): 扫描中断：运动过程中 Modbus 通信断开超过 3 秒] x");
  EXPECT_EQ(fe.Unwrap()->Message(), "x");
  // Without a cause the text ends at the bracket, with no space after it.
  EXPECT_EQ((FaultError{218, std::nullopt}).Error(),
            "[Fault 218 (reg=-218): 装车中断：人工或外部命令主动停止装车]");
  EXPECT_EQ((FaultError{0, std::nullopt}).Error(), "[Fault 0 (reg=0): 无故障 (No fault)]");
  EXPECT_EQ(NewFaultError(104, common::Error("wait").Wrap("axis z")).Message(),
            "[Fault 104 (reg=-104): " + Description(104) + "] axis z: wait");
}

TEST(FaultErrorTest, ExtractFaultCode) {
  EXPECT_EQ(ExtractFaultCode(common::OkStatus(), 205), 0);
  EXPECT_EQ(ExtractFaultCode(common::Error("plain"), 205), 205);
  // Wrap puts a layer outside the fault, so getting 209 and not the fallback 205 takes a walk down
  // the chain.
  common::Error wrapped = NewFaultError(209, common::Error("timeout")).Wrap("load run");
  EXPECT_EQ(ExtractFaultCode(wrapped, 205), 209);
  EXPECT_EQ(FindFaultError(wrapped)->Err->Message(), "timeout");
  // A fault error of code 0 does not count.
  EXPECT_EQ(ExtractFaultCode(NewFaultError(0).Wrap("outer"), 205), 205);
  // The first fault in the chain wins.
  common::Error two = NewFaultError(203, NewFaultError(119)).Wrap("outer");
  EXPECT_EQ(ExtractFaultCode(two, 1), 203);
  // A text that only looks like a fault is not one.
  EXPECT_EQ(ExtractFaultCode(common::Error("[Fault 113 (reg=-113): made up]"), 7), 7);
}

TEST(FaultErrorTest, MotionClassifiers) {
  common::Error cancelled("context canceled", common::ErrorKind::kCancelled);
  common::Error coil("axis X entered FAULT state (Coil 1503 = 1)");
  // Holds both phrases on purpose: the axis fault has to win over the lost link, giving 111 and
  // not 113.
  common::Error both("axis Y reported a fault; modbus disconnected during axis Y motion (>3s)");
  common::Error link("modbus disconnected during axis X motion (>3s)");
  common::Error other("arrival timeout");

  EXPECT_EQ(classifyScanMotionFault(common::OkStatus(), 104), 0);
  EXPECT_EQ(classifyScanMotionFault(cancelled.Wrap("wait z"), 104), 114);
  EXPECT_EQ(classifyScanMotionFault(coil.Wrap("wait"), 104), 111);
  EXPECT_EQ(classifyScanMotionFault(both, 104), 111);
  EXPECT_EQ(classifyScanMotionFault(link, 104), 113);
  EXPECT_EQ(classifyScanMotionFault(other, 104), 104);

  EXPECT_EQ(classifyLoadMotionFault(common::OkStatus(), 213), 0);
  EXPECT_EQ(classifyLoadMotionFault(cancelled, 213), 218);
  EXPECT_EQ(classifyLoadMotionFault(coil, 213), 219);
  // On the load side a lost link gives the caller's fallback, where the scan side has 113 for it.
  EXPECT_EQ(classifyLoadMotionFault(link, 213), 213);
  // A fault built on a cancellation still classifies as cancelled.
  EXPECT_EQ(classifyLoadMotionFault(NewFaultError(216, cancelled), 213), 218);
}

}  // namespace
}  // namespace crane
