// The file commands judge the exit status of what they run on the firewall:
// a command that ran but failed gives false with the errno that the path's
// status explains, in both firewall personalities, and the connection stays
// usable.  Listing a pattern that matches nothing is no failure.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <vector>

#include "admin_fixture.h"

namespace admin_test {
namespace {

using qmapi_test::ReadFile;
using qmapi_test::WriteFile;
namespace fs = std::filesystem;

class FileCommandOutcomeTest : public AdminTest {
 public:
  // Every row starts from: "file" (content "data"), an empty directory
  // "empty", and "full" holding "full/inner".
  void Populate() {
    fs::remove_all(Local("t"));
    fs::create_directories(Local("t/empty"));
    fs::create_directories(Local("t/full"));
    WriteFile(Local("t/file"), "data");
    WriteFile(Local("t/full/inner"), "x");
  }
  std::string R(const std::string& name) const { return Remote("t/" + name); }
  std::string L(const std::string& name) const { return Local("t/" + name); }
  bool IsFile(const std::string& name) const { return fs::is_regular_file(L(name)); }
  bool IsDir(const std::string& name) const { return fs::is_directory(L(name)); }
  bool Gone(const std::string& name) const { return !fs::exists(fs::symlink_status(L(name))); }
};

struct Row {
  const char* name;
  std::function<bool(FileCommandOutcomeTest&, FirewallAdmin&)> call;
  int error;  // 0: the call succeeds
  // What the firewall's files look like afterwards.
  std::function<bool(FileCommandOutcomeTest&)> after;
};

TEST_P(FileCommandOutcomeTest, FailedCommandsGiveFalseWithTheErrnoThatExplainsThem) {
  using T = FileCommandOutcomeTest;
  using A = FirewallAdmin;
  const bool nt = Nt();
  // On Windows NT a rename takes a bare name, on Unix a path.
  auto new_name = [nt](T& t, const char* name) { return nt ? std::string(name) : t.R(name); };
  const std::vector<Row> rows = {
      {"delete", [](T& t, A& a) { return a.FDelete(t.R("file")); }, 0,
       [](T& t) { return t.Gone("file"); }},
      {"delete a missing file", [](T& t, A& a) { return a.FDelete(t.R("none")); }, ENOENT,
       [](T& t) { return t.Gone("none"); }},
      {"delete a directory", [](T& t, A& a) { return a.FDelete(t.R("empty")); }, EISDIR,
       [](T& t) { return t.IsDir("empty"); }},

      {"copy", [](T& t, A& a) { return a.FCopy(t.R("file"), t.R("copy")); }, 0,
       [](T& t) { return ReadFile(t.L("copy")) == "data" && t.IsFile("file"); }},
      {"copy a missing source", [](T& t, A& a) { return a.FCopy(t.R("none"), t.R("copy")); },
       ENOENT, [](T& t) { return t.Gone("copy"); }},
      {"copy a directory", [](T& t, A& a) { return a.FCopy(t.R("empty"), t.R("copy")); },
       EISDIR, [](T& t) { return t.Gone("copy"); }},
      // The source is fine; nothing more precise is known.
      {"copy into a missing directory",
       [](T& t, A& a) { return a.FCopy(t.R("file"), t.R("none/copy")); }, EIO,
       [](T& t) { return t.Gone("none"); }},

      {"move", [](T& t, A& a) { return a.FMove(t.R("file"), t.R("moved")); }, 0,
       [](T& t) { return t.Gone("file") && ReadFile(t.L("moved")) == "data"; }},
      {"move a missing source", [](T& t, A& a) { return a.FMove(t.R("none"), t.R("moved")); },
       ENOENT, [](T& t) { return t.Gone("moved"); }},

      {"rename", [&](T& t, A& a) { return a.FRename(t.R("file"), new_name(t, "renamed")); }, 0,
       [](T& t) { return t.Gone("file") && ReadFile(t.L("renamed")) == "data"; }},
      {"rename a missing source",
       [&](T& t, A& a) { return a.FRename(t.R("none"), new_name(t, "renamed")); }, ENOENT,
       [](T& t) { return t.Gone("renamed"); }},

      {"touch a new file", [](T& t, A& a) { return a.FTouch(t.R("new")); }, 0,
       [](T& t) { return t.IsFile("new") && ReadFile(t.L("new")).empty(); }},
      {"touch in a missing directory", [](T& t, A& a) { return a.FTouch(t.R("none/new")); }, ENOENT,
       [](T& t) { return t.Gone("none"); }},

      {"create a directory", [](T& t, A& a) { return a.FCreateDir(t.R("new")); }, 0,
       [](T& t) { return t.IsDir("new"); }},
      {"create an existing directory", [](T& t, A& a) { return a.FCreateDir(t.R("full")); }, EEXIST,
       [](T& t) { return t.IsFile("full/inner"); }},
      {"create over a file", [](T& t, A& a) { return a.FCreateDir(t.R("file")); }, EEXIST,
       [](T& t) { return ReadFile(t.L("file")) == "data"; }},
      {"create below a missing directory", [](T& t, A& a) { return a.FCreateDir(t.R("none/new")); },
       ENOENT, [](T& t) { return t.Gone("none"); }},
      {"create below a file", [](T& t, A& a) { return a.FCreateDir(t.R("file/new")); }, ENOTDIR,
       [](T& t) { return ReadFile(t.L("file")) == "data"; }},

      {"remove an empty directory", [](T& t, A& a) { return a.FDeleteDir(t.R("empty"), false); }, 0,
       [](T& t) { return t.Gone("empty"); }},
      {"remove a full directory without recursion",
       [](T& t, A& a) { return a.FDeleteDir(t.R("full"), false); }, ENOTEMPTY,
       [](T& t) { return t.IsFile("full/inner"); }},
      {"remove a full directory recursively",
       [](T& t, A& a) { return a.FDeleteDir(t.R("full"), true); }, 0,
       [](T& t) { return t.Gone("full"); }},
      {"remove a missing directory", [](T& t, A& a) { return a.FDeleteDir(t.R("none"), false); },
       ENOENT, [](T& t) { return t.Gone("none"); }},
      {"remove a file as a directory", [](T& t, A& a) { return a.FDeleteDir(t.R("file"), false); },
       ENOTDIR, [](T& t) { return t.IsFile("file"); }},

      // "ls" exits non-zero when nothing matches: an empty listing all the same.
      {"list a pattern that matches nothing",
       [](T& t, A& a) {
         std::vector<std::string> names = {"kept"};
         return a.FEnum(t.R("*.none"), names) && names == std::vector<std::string>{"kept"};
       },
       0, [](T& t) { return t.IsFile("file"); }},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Populate();
    errno = 0;
    bool ok = row.call(*this, admin_);
    int err = errno;
    if (row.error == 0) {
      EXPECT_TRUE(ok) << std::strerror(err);
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(err, row.error) << std::strerror(err);
    }
    EXPECT_TRUE(row.after(*this));
    EXPECT_EQ(admin_.GetState(), QMAPI::connected);
  }
  // The listing's scratch file is removed whatever "ls" exited with.
  for (const auto& e : fs::directory_iterator(emu_->layout().state))
    EXPECT_NE(e.path().filename().string().rfind("ls.", 0), 0u) << e.path();
}

// The connection breaks between the failed command and the status request
// that would explain it: that is a broken connection, not a missing file.
TEST_P(FileCommandOutcomeTest, BrokenConnectionWhileExplainingRaises) {
  qmsim::Options o = OptionsFor(GetParam());
  o.scenario.drop_after_requests = static_cast<int>(AllRequests()) + 1;
  StartAndConnect(o);
  EXPECT_THROW(admin_.FDelete(Remote("none")), QVException);
  EXPECT_EQ(admin_.GetState(), QMAPI::connection_lost);
}

ADMIN_TEST_INSTANTIATE(FileCommandOutcomeTest);

}  // namespace
}  // namespace admin_test
