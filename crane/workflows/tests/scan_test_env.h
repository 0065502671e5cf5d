// scan_test_env.h: a temporary HOME (so crane.data, reference.json, cargo.json
// and loading_plan.json land in a fresh folder) and a clean reference store
// path for each test. Test code only.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "crane/workflows/reference_store.h"
#include "libcommon/testing/test_support.h"

namespace crane::testing {

class HomeEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    char buf[4096];
    if (::getcwd(buf, sizeof buf) != nullptr) oldCwd_ = buf;
    // Work in an empty folder so a stray ./reference.json is never found.
    ASSERT_EQ(::chdir(cwd_.path().c_str()), 0);
    SetReferenceFilePath("");
  }
  void TearDown() override {
    SetReferenceFilePath("");
    if (!oldCwd_.empty()) (void)::chdir(oldCwd_.c_str());
  }

  std::string DataDir() const { return home_.path() + "/crane.data"; }
  std::string RefPath() const { return DataDir() + "/reference.json"; }

  common::testing::ScopedHome home_;
  common::testing::TempDir cwd_;

 private:
  std::string oldCwd_;
};

}  // namespace crane::testing
