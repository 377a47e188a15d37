// The manual pages in docs/man are what the programs print from their own
// help tables, and they render without a warning.
#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <fstream>
#include <sstream>
#include <string>

#include "qmc_run.h"

namespace {

using qmc_test::Result;
using qmc_test::RunProgram;

const std::string kSource = std::string(QMAPI_TEST_VECTORS) + "/../..";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The first line where two texts differ, for a message that shows it.
std::string FirstDifference(const std::string& a, const std::string& b) {
  std::istringstream x(a), y(b);
  std::string p, q;
  for (int line = 1;; ++line) {
    bool more_p = static_cast<bool>(std::getline(x, p));
    bool more_q = static_cast<bool>(std::getline(y, q));
    if (!more_p && !more_q) return "";
    if (!more_p || !more_q || p != q) {
      return "line " + std::to_string(line) + ":\n  docs/man: " + (more_p ? p : "(end)") +
             "\n  program:  " + (more_q ? q : "(end)");
    }
  }
}

// One test for each program, so that each says for itself whether it is in
// step.
class ManPage : public ::testing::TestWithParam<const char*> {};

TEST_P(ManPage, InStepWithTheProgram) {
  const std::string program = GetParam();
  Result printed = RunProgram(qmc_test::ToolPath(program), {"--manpage"}, {}, "", 20000);
  ASSERT_EQ(printed.status, 0) << program << ": " << printed.err;
  std::string page = ReadFile(kSource + "/docs/man/" + program + ".1");
  EXPECT_TRUE(page == printed.out)
      << "docs/man/" << program << ".1 is not what '" << program
      << " --manpage' prints: run scripts/manpages.sh and commit the pages.  First difference at "
      << FirstDifference(page, printed.out);
}

INSTANTIATE_TEST_SUITE_P(Programs, ManPage, ::testing::Values("qmc", "qmsim"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param);
                         });

#if !defined(_WIN32)
// Manual pages are a POSIX matter, and so are groff and mandoc.
TEST(ManPages, RenderWithoutWarningsPosix) {
  bool checked = false;
  for (const char* program : {"qmc", "qmsim"}) {
    std::string page = kSource + "/docs/man/" + program + ".1";
    if (access("/usr/bin/groff", X_OK) == 0) {
      Result r = RunProgram("/usr/bin/groff", {"-man", "-ww", "-z", page}, {}, "", 20000);
      EXPECT_EQ(r.status, 0) << page;
      EXPECT_EQ(r.err, "") << page;
      checked = true;
    }
    if (access("/usr/bin/mandoc", X_OK) == 0) {
      Result r = RunProgram("/usr/bin/mandoc", {"-Tlint", "-Wwarning", page}, {}, "", 20000);
      EXPECT_EQ(r.status, 0) << page;
      EXPECT_EQ(r.out + r.err, "") << page;
      checked = true;
    }
  }
  if (!checked) GTEST_SKIP() << "neither groff nor mandoc is installed";
}
#endif

}  // namespace
