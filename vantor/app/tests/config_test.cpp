// vantor.json, the switches and the offline mode of the vantor program.
#include "vantor/app/config.h"

#include <gtest/gtest.h>

#include "libcommon/testing/test_support.h"
#include "tests/tools/truck_cloud.h"

namespace vantor {
namespace {

using common::testing::ChildProcess;
using common::testing::TempDir;

// a.json decodes without error despite its unknown key, so the search ends there and the 8 and the
// false in b.json must not show up. Its upper-case key checks that letter case is ignored.
TEST(LoadConfig, FirstReadableFileWins) {
  TempDir d;
  d.Write("a.json", R"({"HUB_LINE_NO": 7, "unknown": 1})");
  d.Write("b.json", R"({"hub_line_no": 8, "hide": false})");
  Config c = LoadConfigFrom({d.File("missing.json"), d.File("a.json"), d.File("b.json")});
  EXPECT_EQ(c.HubLineNo, 7u);
  EXPECT_TRUE(c.Hide);
  EXPECT_EQ(c.HubAddrPort, "127.0.0.1:8888");
  EXPECT_EQ(c.HTTPListen, "0.0.0.0:8090");
  EXPECT_TRUE(c.BroadcastResult);
  EXPECT_EQ(c.SaveDir, DefaultSaveDir());

  d.Write("empty_save.json", R"({"save_dir": ""})");
  EXPECT_EQ(LoadConfigFrom({d.File("empty_save.json")}).SaveDir, DefaultSaveDir());

  // Not JSON: nothing changes, the next file is read. A wrong type keeps
  // the other keys of that file and still moves on.
  d.Write("bad.json", "{hub");
  d.Write("typed.json", R"({"hide": "no", "http_listen": "127.0.0.1:1"})");
  // bad.json sets nothing. typed.json fails on hide but leaves its http_listen in place, then
  // b.json adds 8 and false, so the result mixes two files.
  Config t = LoadConfigFrom({d.File("bad.json"), d.File("typed.json"), d.File("b.json")});
  EXPECT_EQ(t.HTTPListen, "127.0.0.1:1");
  EXPECT_EQ(t.HubLineNo, 8u);
  EXPECT_FALSE(t.Hide);
  Config nullDoc;
  EXPECT_TRUE(DecodeConfig("null", &nullDoc).ok());
  Config neg;
  EXPECT_FALSE(DecodeConfig(R"({"hub_line_no": -1})", &neg).ok());
  // The refused value is not stored, so the built-in id remains.
  EXPECT_EQ(neg.HubLineNo, 123456u);
}

TEST(ParseCommandLine, ConsoleDecisionAndValues) {
  Config cfg;
  // hideSetting plays the value from vantor.json; hide is the decision expected once the switches
  // are applied.
  struct Case {
    std::vector<std::string> args;
    bool hideSetting;
    bool hide;
  };
  const Case cases[] = {
      {{"-hide", "-debug"}, true, false}, {{"-b"}, false, true}, {{"--daemon"}, false, true},
      {{"-console"}, true, false},        {{}, false, false},
  };
  for (const Case& c : cases) {
    cfg.Hide = c.hideSetting;
    auto cl = ParseCommandLine(cfg, c.args);
    ASSERT_TRUE(cl.ok());
    EXPECT_EQ(cl->hide, c.hide);
  }
  // 4294967297 is 2^32 + 1, so the low 32 bits give 1. The first argument that is not a switch
  // ends the parsing, which makes the late -debug a file name.
  auto cl = ParseCommandLine(
      cfg, {"-line", "4294967297", "-hub=127.0.0.1:1", "-analyze", "a.pcd", "-debug"});
  ASSERT_TRUE(cl.ok());
  EXPECT_EQ(cl->cfg.HubLineNo, 1u);
  EXPECT_EQ(cl->cfg.HubAddrPort, "127.0.0.1:1");
  EXPECT_TRUE(cl->analyze);
  EXPECT_EQ(cl->files, (std::vector<std::string>{"a.pcd", "-debug"}));  // switches first
  EXPECT_FALSE(ParseCommandLine(cfg, {"-nope"}).ok());
  EXPECT_FALSE(ParseCommandLine(cfg, {"-line", "x"}).ok());
  // The flag set accepts -1 as a signed number; the sign check in ParseCommandLine is what refuses
  // it.
  EXPECT_FALSE(ParseCommandLine(cfg, {"-line", "-1"}).ok());
  EXPECT_TRUE(ParseCommandLine(cfg, {"-help"})->help);
  const std::string usage = UsageText(cfg);
  EXPECT_EQ(usage.rfind("Usage: vantor [flags] [file.pcd|file.txt]\n", 0), 0u);
  EXPECT_NE(usage.find("offline: analyze the given files, print the reports and exit"),
            std::string::npos);
  EXPECT_NE(usage.find("  -line uint\n"), std::string::npos) << usage;
}

// Runs the vantor program in a scratch folder with HOME pointed there.
struct RunResult {
  // -1 means that the program did not end within the wait.
  int status = -1;
  std::string out, err;
};
RunResult runVantor(const TempDir& d, const std::vector<std::string>& args) {
  ChildProcess::Options o;
  o.args = args;
  o.cwd = d.path();
  o.env["HOME"] = d.path();
  ChildProcess p(common::testing::BinaryPath("vantor"), o);
  RunResult r;
  auto st = p.Wait(std::chrono::seconds(60));
  p.Drain(std::chrono::milliseconds(200));
  r.status = st ? *st : -1;
  r.out = p.Output();
  r.err = p.ErrOutput();
  return r;
}

// Everything after the block's header line, which carries the elapsed time.
std::string reportOf(const std::string& out, const std::string& path) {
  // The marker before the path and the bracket after it tie the match to a block header. A load
  // error line has neither, so such a path gives an empty string.
  const size_t h = out.find("##### " + path + "  (");
  if (h == std::string::npos) return "";
  const size_t body = out.find('\n', h);
  // Searching from the newline that ends the header finds the following block, if there is one.
  // The cut falls before the blank line between blocks, so a middle block and the last one have
  // the same shape and can be compared.
  const size_t next = out.find("\n##### ", body);
  return out.substr(body, next == std::string::npos ? std::string::npos : next - body);
}

TEST(VantorAnalyze, ReportsStatusesAndDeterminism) {
  TempDir d;
  testtools::TruckSpec s;
  s.points = 50000;
  ASSERT_TRUE(testtools::WriteBinaryPcd(d.File("a.pcd"), testtools::MakeTruckCloud(s)));
  ASSERT_TRUE(testtools::WriteBinaryPcd(d.File("flat.pcd"), testtools::MakePlane(5000, -1500, 1)));

  RunResult ok = runVantor(d, {"-analyze", d.File("a.pcd"), d.File("a.pcd")});
  EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
  const std::string rep = reportOf(ok.out, d.File("a.pcd"));
  EXPECT_NE(rep.find("============ Truck Bed Spatial Analysis Report ============"),
            std::string::npos);
  EXPECT_EQ(ok.out.rfind("\n##### " + d.File("a.pcd") + "  (", 0), 0u);
  EXPECT_NE(ok.out.find(" points, "), std::string::npos);
  // The last header belongs to the second pass over the same file. Cutting the output there keeps
  // reportOf from finding the first block again.
  const size_t second = ok.out.rfind("##### ");
  EXPECT_EQ(reportOf(ok.out.substr(second - 1), d.File("a.pcd")), rep);  // byte-identical

  // One file succeeds, one cannot be loaded and one fails in the analysis: the run must go on past
  // the failures and still end with 1.
  RunResult mixed =
      runVantor(d, {"-analyze", d.File("a.pcd"), d.File("missing.pcd"), d.File("flat.pcd")});
  EXPECT_EQ(mixed.status, 1);
  EXPECT_LT(mixed.out.find("Truck Bed Spatial"), mixed.out.find(d.File("missing.pcd") + ": "));
  EXPECT_NE(mixed.out.find("[Failed] Failed to fit truck deck rectangle"), std::string::npos);

  RunResult none = runVantor(d, {"-analyze"});
  EXPECT_EQ(none.status, 2);
  EXPECT_NE(none.err.find("usage: vantor -analyze file1.pcd [file2.txt ...]\n"), std::string::npos);
  EXPECT_EQ(none.out, "");

  RunResult bad = runVantor(d, {"-bogus"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("Usage: vantor [flags] [file.pcd|file.txt]"), std::string::npos);
  // Unlike the unknown switch above, a help request counts as success.
  EXPECT_EQ(runVantor(d, {"-h"}).status, 0);
}

}  // namespace
}  // namespace vantor
