/*
 * Pins down how settings text becomes a ConfigurationStruct: DecodeConf fills in what it accepts
 * and returns a problem text for what it refuses, while LoadConf reads the file named after the
 * program.
 */
#include "corvex/conf.h"

#include <gtest/gtest.h>

#include "libcommon/testing/test_support.h"

namespace corvex {
namespace {

TEST(DecodeConf, KeysMatchWithoutCaseAndBadValuesKeepTheirDefaults) {
  ConfigurationStruct c;
  // The string "yes" is no boolean, so Debug stays false and is named in the problem, yet the port
  // and HIDE beside it still take effect.
  auto problem = DecodeConf(R"({"port": 9000, "HIDE": true, "Debug": "yes", "other": 1})", c);
  EXPECT_EQ(c.Port, 9000);
  EXPECT_TRUE(c.Hide);
  EXPECT_FALSE(c.Debug);
  ASSERT_TRUE(problem.has_value());
  EXPECT_NE(problem->find("Debug"), std::string::npos) << *problem;
}

TEST(DecodeConf, OutOfRangeAndNonIntegralPortsAreRefused) {
  // 65536 is one past the largest port; each refusal must leave the default 8888, while 65535
  // below is accepted.
  for (const char* text :
       {R"({"Port": 65536})", R"({"Port": -1})", R"({"Port": 9000.5})", R"({"Port": "9000"})"}) {
    ConfigurationStruct c;
    EXPECT_TRUE(DecodeConf(text, c).has_value()) << text;
    EXPECT_EQ(c.Port, 8888) << text;
  }
  ConfigurationStruct c;
  EXPECT_FALSE(DecodeConf(R"({"Port": 65535})", c).has_value());
  EXPECT_EQ(c.Port, 65535);
}

TEST(DecodeConf, TextThatIsNotAnObjectChangesNothing) {
  for (const char* text : {"{\"Port\": 9000", "[1]", "\"x\"", ""}) {
    ConfigurationStruct c;
    EXPECT_TRUE(DecodeConf(text, c).has_value()) << text;
    EXPECT_EQ(c.Port, 8888);
  }
  ConfigurationStruct c;
  // Unlike the other texts that are no object, null is accepted without a problem.
  EXPECT_FALSE(DecodeConf("null", c).has_value());
}

TEST(DecodeConf, OnlyTheFirstValueOfTheFileIsRead) {
  for (const char* text : {"{\"Port\": 9000} trailing words", "{\"Port\": 9000}{\"Port\": 9001}",
                           " \n{\"Port\": 9000}\n\n"}) {
    ConfigurationStruct c;
    EXPECT_FALSE(DecodeConf(text, c).has_value()) << text;
    EXPECT_EQ(c.Port, 9000) << text;
  }
}

// The name corvex2 gives index 2 and plain corvex gives 0; the file's "other" and 7 lose, but its
// port counts.
TEST(LoadConf, NameAndIndexComeFromTheProgramWhateverTheFileSays) {
  common::testing::TempDir dir;
  dir.Write("corvex2.json", R"({"Name": "other", "Index": 7, "Port": 9100})");
  ConfigurationStruct c = LoadConf("corvex2", dir.path());
  EXPECT_EQ(c.Name, "corvex2");
  EXPECT_EQ(c.Index, 2);
  EXPECT_EQ(c.Port, 9100);

  ConfigurationStruct d = LoadConf("corvex", dir.path());  // no corvex.json: defaults
  EXPECT_EQ(d.Name, "corvex");
  EXPECT_EQ(d.Index, 0);
  EXPECT_EQ(d.Port, 8888);
  EXPECT_FALSE(d.Debug);
  EXPECT_FALSE(d.Hide);
}

}  // namespace
}  // namespace corvex
