/*
 * Holds the flag parser to the behaviour of Go's flag package: accepted forms, error texts and the
 * printed defaults. Each test parses into an Opts through a set built by makeSet.
 */
#include "libcommon/flags.h"

#include <gtest/gtest.h>

namespace common {
namespace {

struct Opts {
  bool hide = false, debug = false;
  std::string http = ":8090";
  int64_t line = 123456;
};

// The set writes through pointers into `o`, so `o` must outlive it. The values already in `o`
// serve as the defaults.
FlagSet makeSet(Opts& o) {
  FlagSet fs("vantor");
  fs.Bool("hide", &o.hide, "hide the console");
  fs.Bool("debug", &o.debug, "debug mode");
  fs.String("http", &o.http, "listen `addr`");
  fs.Int("line", &o.line, "relay line number");
  return fs;
}

TEST(FlagsTest, GoSyntaxForms) {
  Opts o;
  FlagSet fs = makeSet(o);
  // Parsing stops at the first plain argument, "a.pcd", so the unknown "-x" after it is kept as an
  // argument and is no error. "0x10" is read as hexadecimal, giving 16.
  ASSERT_TRUE(
      fs.Parse({"-hide", "--http=:9000", "-line", "0x10", "--debug=false", "a.pcd", "-x"}).ok());
  EXPECT_TRUE(o.hide);
  EXPECT_FALSE(o.debug);
  EXPECT_EQ(o.http, ":9000");
  EXPECT_EQ(o.line, 16);
  EXPECT_EQ(fs.Args(), (std::vector<std::string>{"a.pcd", "-x"}));
  EXPECT_TRUE(fs.WasSet("http"));
  EXPECT_FALSE(fs.WasSet("nope"));
}

TEST(FlagsTest, DoubleDashEndsFlags) {
  Opts o;
  FlagSet fs = makeSet(o);
  ASSERT_TRUE(fs.Parse({"--", "-hide"}).ok());
  EXPECT_FALSE(o.hide);
  EXPECT_EQ(fs.Args(), std::vector<std::string>{"-hide"});
}

TEST(FlagsTest, ErrorsUseGoTexts) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-line"}, "flag needs an argument: -line"},
      {{"-line", "abc"}, "invalid value \"abc\" for flag -line: parse error"},
      {{"-hide=maybe"}, "invalid boolean value \"maybe\" for -hide: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
  };
  for (const auto& c : cases) {
    Opts o;
    FlagSet fs = makeSet(o);
    Status st = fs.Parse(c.args);
    ASSERT_FALSE(st.ok()) << c.want;
    EXPECT_EQ(st.error().Message(), c.want);
  }
  Opts o;
  FlagSet fs = makeSet(o);
  // "-h" is not registered, yet it gives the help error, which callers tell from a real mistake
  // with IsHelp.
  Status st = fs.Parse({"-h"});
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(FlagSet::IsHelp(st.error()));
}

TEST(FlagsTest, DefaultsTextLikeGo) {
  Opts o;
  FlagSet fs = makeSet(o);
  // Flags are sorted by name, not by order of registration. False booleans show no default, and
  // the back-quoted word in the usage text becomes the value's name.
  EXPECT_EQ(fs.Defaults(),
            "  -debug\n    \tdebug mode\n"
            "  -hide\n    \thide the console\n"
            "  -http addr\n    \tlisten addr (default \":8090\")\n"
            "  -line int\n    \trelay line number (default 123456)\n");
}

}  // namespace
}  // namespace common
