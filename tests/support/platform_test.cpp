// The operating-system services of the diagnostic log, the random seeding
// and the process checks, on the system the tests run on.  Cases named
// ...Windows only make sense there.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
// after winsock2.h, which it would otherwise clash with
#include <windows.h>
// after windows.h, whose types it uses
#include <sddl.h>
#else
#include <arpa/inet.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/testenv.h"
#include "support/platform/entropy.h"
#include "support/platform/files.h"
#include "support/platform/namedsync.h"
#include "support/platform/netif.h"
#include "support/platform/partfile.h"
#include "support/platform/process.h"
#include "support/platform/registry.h"
#include "support/platform/syslog.h"

namespace {

// A name no other test process uses: named objects are machine-wide.
std::string UniqueName(const char* what) {
  return std::string("qmapi-test-") + what + "-" + qmapi_test::UniqueSuffix();
}

// A second handle of the lock, taken on another thread, waits until the
// first is released.
TEST(PlatformTest, NamedLockExcludesASecondHolder) {
  const std::string dir = qmapi_test::MakeTempDir("lock");
  const std::string name = UniqueName("lock");
  plat_named_lock* first = plat_named_lock_open(dir.c_str(), name.c_str());
  ASSERT_NE(first, nullptr) << errno;
  ASSERT_EQ(plat_named_lock_acquire(first), 0);

  std::atomic<bool> released{false};
  std::promise<bool> entered;
  std::future<bool> second_saw_release = entered.get_future();
  std::thread other([&] {
    plat_named_lock* second = plat_named_lock_open(dir.c_str(), name.c_str());
    if (!second || plat_named_lock_acquire(second) != 0) {
      plat_named_lock_close(second);
      entered.set_value(false);
      return;
    }
    bool saw = released.load();
    plat_named_lock_release(second);
    plat_named_lock_close(second);
    entered.set_value(saw);
  });
  // Give the other thread time to reach its wait; it must still be waiting.
  EXPECT_EQ(second_saw_release.wait_for(std::chrono::milliseconds(200)),
            std::future_status::timeout);
  released = true;
  EXPECT_EQ(plat_named_lock_release(first), 0);
  ASSERT_EQ(second_saw_release.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  other.join();
  EXPECT_TRUE(second_saw_release.get());
  // Released by both, it is free again.
  EXPECT_EQ(plat_named_lock_acquire(first), 0);
  EXPECT_EQ(plat_named_lock_release(first), 0);
  plat_named_lock_close(first);
}

// Raises and lowers the machine-wide signal `name` the way the product's
// tools do.
class SignalSetter {
 public:
  SignalSetter(const std::string& dir, const std::string& name) {
#ifdef _WIN32
    (void)dir;
    std::string full = "Global\\" + name;
    event_ = CreateEventA(nullptr, TRUE, FALSE, full.c_str());
#else
    path_ = dir + "/" + name;
#endif
  }
  ~SignalSetter() {
#ifdef _WIN32
    if (event_) CloseHandle(event_);
#else
    std::remove(path_.c_str());
#endif
  }
  bool Ready() const {
#ifdef _WIN32
    return event_ != nullptr;
#else
    return true;
#endif
  }
  void Raise() {
#ifdef _WIN32
    SetEvent(event_);
#else
    qmapi_test::WriteFile(path_, "");
#endif
  }
  void Lower() {
#ifdef _WIN32
    ResetEvent(event_);
#else
    std::remove(path_.c_str());
#endif
  }

 private:
#ifdef _WIN32
  HANDLE event_ = nullptr;
#else
  std::string path_;
#endif
};

TEST(PlatformTest, NamedSignalSeenWhileRaised) {
  const std::string dir = qmapi_test::MakeTempDir("signal");
  const std::string name = UniqueName("stop");
  EXPECT_FALSE(plat_named_signal_raised(dir.c_str(), name.c_str()));
  {
    SignalSetter setter(dir, name);
    ASSERT_TRUE(setter.Ready());
    EXPECT_FALSE(plat_named_signal_raised(dir.c_str(), name.c_str()));
    setter.Raise();
    EXPECT_TRUE(plat_named_signal_raised(dir.c_str(), name.c_str()));
    // Looking does not lower it.
    EXPECT_TRUE(plat_named_signal_raised(dir.c_str(), name.c_str()));
    setter.Lower();
    EXPECT_FALSE(plat_named_signal_raised(dir.c_str(), name.c_str()));
    setter.Raise();
    EXPECT_TRUE(plat_named_signal_raised(dir.c_str(), name.c_str()));
  }
  EXPECT_FALSE(plat_named_signal_raised(dir.c_str(), name.c_str()));
}

// Runs a short-lived copy of a program and returns once it has ended.  The
// id is still that of a process object we hold (on Windows), which must
// not make it count as alive.
class EndedChild {
 public:
  EndedChild() {
#ifdef _WIN32
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring command = L"\"" + std::wstring(self) + L"\" --gtest_filter=-*";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(self, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &si, &pi))
      return;
    CloseHandle(pi.hThread);
    process_ = pi.hProcess;
    if (WaitForSingleObject(process_, 30000) == WAIT_OBJECT_0) pid_ = pi.dwProcessId;
#else
    pid_t child = fork();
    if (child == 0) _exit(0);
    int status;
    if (child > 0 && waitpid(child, &status, 0) == child) pid_ = child;
#endif
  }
  ~EndedChild() {
#ifdef _WIN32
    if (process_) CloseHandle(process_);
#endif
  }
  long pid() const { return pid_; }

 private:
  long pid_ = 0;
#ifdef _WIN32
  HANDLE process_ = nullptr;
#endif
};

TEST(PlatformTest, ProcessAlive) {
  EXPECT_TRUE(plat_process_alive(plat_getpid()));
  EndedChild child;
  ASSERT_GT(child.pid(), 0);
  EXPECT_FALSE(plat_process_alive(child.pid()));
  for (long id : {0L, -1L, -4L}) EXPECT_FALSE(plat_process_alive(id)) << id;
}

TEST(PlatformTest, ProgramName) {
  char name[256];
  ASSERT_EQ(plat_program_name(name, sizeof name), 0);
  EXPECT_EQ(std::string(name).rfind("test_support", 0), 0u) << name;
  char shorter[5];
  ASSERT_EQ(plat_program_name(shorter, sizeof shorter), 0);
  EXPECT_STREQ(shorter, "test");
  EXPECT_EQ(plat_program_name(name, 0), -1);
}

TEST(PlatformTest, ScratchFileTakesSynchronisedWrites) {
  plat_scratch_file* f = plat_scratch_open();
  ASSERT_NE(f, nullptr) << errno;
  std::vector<unsigned char> block(4096, 0x5a);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(plat_scratch_write_sync(f, block.data(), block.size()), 0) << errno;
    plat_scratch_rewind(f);
  }
  plat_scratch_close(f);
}

TEST(PlatformTest, InterfaceAddressesIncludeLoopback) {
  std::vector<uint32_t> addresses{1, 2, 3};
  ASSERT_EQ(plat_ipv4_addresses(addresses), 0) << errno;
  bool loopback = false;
  for (uint32_t a : addresses) {
    EXPECT_NE(a, 0u);
    if (a == htonl(0x7f000001)) loopback = true;
  }
  EXPECT_TRUE(loopback);
  char host[256];
  ASSERT_EQ(plat_host_name(host, sizeof host), 0) << errno;
  EXPECT_NE(host[0], '\0');
}

#ifdef _WIN32

// The volume serial number and the performance counter feed the random
// generator here.
TEST(PlatformTest, SeedSourcesWindows) {
  uint32_t serial = 0;
  ASSERT_EQ(plat_root_fs_id(&serial), 0) << errno;
  EXPECT_NE(serial, 0u);
  char id[64];
  EXPECT_EQ(plat_machine_id(id, sizeof id), -1);
  ASSERT_TRUE(plat_fast_counter_usable());
  uint32_t first = plat_fast_counter_low();
  bool moved = false;
  for (int i = 0; i < 10000000 && !moved; ++i) moved = plat_fast_counter_low() != first;
  EXPECT_TRUE(moved);
}

// The system's error state survives a report to the event log, whatever its
// type.
TEST(PlatformTest, EventLogReportWindows) {
  for (int priority : {3, 4, 6}) {
    errno = EDOM;
    SetLastError(ERROR_FILE_NOT_FOUND);
    plat_event_report("qmapi-test", priority, "301 Internal warning: test report\n");
    EXPECT_EQ(errno, EDOM) << priority;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND)) << priority;
  }
}

// The string form of the SID of the user the process runs as.
std::string ProcessUserSid() {
  HANDLE token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return "?";
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> info(size ? size : 1);
  std::string sid = "?";
  LPSTR text = nullptr;
  if (GetTokenInformation(token, TokenUser, info.data(), size, &size) &&
      ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid, &text)) {
    sid = text;
    LocalFree(text);
  }
  CloseHandle(token);
  return sid;
}

// An access list, as text, whose entries all grant something to
// LocalSystem, the Administrators or this user, and one to this user.
void ExpectOwnerOnly(const std::string& sddl) {
  const std::string me = ProcessUserSid();
  bool mine = false;
  for (size_t open = sddl.find('('); open != std::string::npos; open = sddl.find('(', open + 1)) {
    size_t close = sddl.find(')', open);
    ASSERT_NE(close, std::string::npos) << sddl;
    std::string ace = sddl.substr(open + 1, close - open - 1);
    std::string trustee = ace.substr(ace.rfind(';') + 1);
    EXPECT_TRUE(trustee == "SY" || trustee == "BA" || trustee == me) << trustee << " in " << sddl;
    if (trustee == me) mine = true;
  }
  EXPECT_TRUE(mine) << sddl;
}

std::string AccessListText(PSECURITY_DESCRIPTOR sd) {
  LPSTR text = nullptr;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorA(
          sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr))
    return "none";
  std::string sddl = text;
  LocalFree(text);
  return sddl;
}

std::string FileAccessList(const std::string& path) {
  DWORD size = 0;
  GetFileSecurityA(path.c_str(), DACL_SECURITY_INFORMATION, nullptr, 0, &size);
  std::vector<unsigned char> sd(size ? size : 1);
  if (!GetFileSecurityA(path.c_str(), DACL_SECURITY_INFORMATION, sd.data(), size, &size))
    return "none";
  return AccessListText(sd.data());
}

// A "logdir" on a drive letter counts only on a local drive that exists.
TEST(PlatformTest, LocalDrivesWindows) {
  EXPECT_TRUE(plat_path_on_local_drive("relative/dir"));
  EXPECT_TRUE(plat_path_on_local_drive("/Quellan/Firewall/sg"));
  const std::string system_drive = std::string(getenv("SYSTEMROOT")).substr(0, 2);
  EXPECT_TRUE(plat_path_on_local_drive((system_drive + "/logs").c_str())) << system_drive;
  DWORD drives = GetLogicalDrives();
  int unused = 25;
  while (unused > 0 && (drives & (1u << unused))) --unused;
  ASSERT_GT(unused, 0) << "every drive letter is taken";
  const std::string absent = std::string(1, static_cast<char>('A' + unused)) + ":\\logs";
  EXPECT_FALSE(plat_path_on_local_drive(absent.c_str())) << absent;
}

// The lock grants access to this user, the Administrators and LocalSystem
// only.
TEST(PlatformTest, NamedLockAccessListWindows) {
  const std::string dir = qmapi_test::MakeTempDir("acl");
  const std::string name = UniqueName("acl");
  plat_named_lock* lock = plat_named_lock_open(dir.c_str(), name.c_str());
  ASSERT_NE(lock, nullptr);
  HANDLE mutex = OpenMutexA(READ_CONTROL, FALSE, ("Global\\" + name).c_str());
  ASSERT_NE(mutex, nullptr) << GetLastError();
  DWORD size = 0;
  GetKernelObjectSecurity(mutex, DACL_SECURITY_INFORMATION, nullptr, 0, &size);
  std::vector<unsigned char> sd(size ? size : 1);
  ASSERT_TRUE(GetKernelObjectSecurity(mutex, DACL_SECURITY_INFORMATION, sd.data(), size, &size));
  ExpectOwnerOnly(AccessListText(sd.data()));
  CloseHandle(mutex);
  plat_named_lock_close(lock);
}

// The files the library keeps for its user alone: the diagnostic log and
// the state files.
TEST(PlatformTest, CreatedFilesAreOwnerOnlyWindows) {
  const std::string dir = qmapi_test::MakeTempDir("owner");
  ASSERT_EQ(plat_append_file((dir + "/logfile").c_str(), "x\n", 2), 0) << errno;
  ExpectOwnerOnly(FileAccessList(dir + "/logfile"));
  ASSERT_EQ(plat_state_write((dir + "/state").c_str(), "1"), 0) << errno;
  ExpectOwnerOnly(FileAccessList(dir + "/state"));
}

// The product's keys below a throw-away key of the current user, removed
// again at the end.
class ProductKeys {
 public:
  ProductKeys() : root_("Software\\qmapi-test-" + qmapi_test::UniqueSuffix()) {
    plat_product_settings_root(root_.c_str());
  }
  ~ProductKeys() {
    plat_product_settings_root(nullptr);
    RegDeleteTreeA(HKEY_CURRENT_USER, root_.c_str());
  }
  void Set(const char* product, const char* name, const std::wstring& value, DWORD type = REG_SZ) {
    std::string path = root_ + "\\Software\\Corvane\\" + product + "\\CurrentVersion";
    HKEY key;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    std::wstring wname(name, name + strlen(name));
    EXPECT_EQ(
        RegSetValueExW(key, wname.c_str(), 0, type, reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
        ERROR_SUCCESS);
    RegCloseKey(key);
  }

 private:
  std::string root_;
};

std::string Setting(const char* name) {
  char value[260];
  if (plat_product_setting(name, value, sizeof value) != 0) return "error " + std::to_string(errno);
  return value;
}

// The first of the three product keys that holds the value gives it; a
// value that is missing, too long or no text there passes to the next key.
TEST(PlatformTest, ProductSettingsFromRegistryWindows) {
  ProductKeys keys;
  const std::string missing = "error " + std::to_string(ENOENT);
  EXPECT_EQ(Setting("ConfigDir"), missing);

  keys.Set("Quellan Firewall", "LogDir", L"D:\\logs");
  keys.Set("Quellan Management Console", "ConfigDir", L"C:\\from\\console");
  EXPECT_EQ(Setting("ConfigDir"), "C:\\from\\console");
  EXPECT_EQ(Setting("LogDir"), "D:\\logs");
  keys.Set("QuellanRemote", "ConfigDir", L"C:\\Qu\u00e9llan\\remote");
  EXPECT_EQ(Setting("ConfigDir"), "C:\\Qu\xc3\xa9llan\\remote");
  keys.Set("Quellan Firewall", "ConfigDir", std::wstring(300, L'x'));
  EXPECT_EQ(Setting("ConfigDir"), "C:\\Qu\xc3\xa9llan\\remote");
  keys.Set("Quellan Firewall", "ConfigDir", L"7", REG_BINARY);
  EXPECT_EQ(Setting("ConfigDir"), "C:\\Qu\xc3\xa9llan\\remote");
  keys.Set("Quellan Firewall", "ConfigDir", L"%SYSTEMROOT%\\qm", REG_EXPAND_SZ);
  EXPECT_EQ(Setting("ConfigDir"), std::string(getenv("SYSTEMROOT")) + "\\qm");

  char small[8];
  EXPECT_EQ(plat_product_setting("LogDir", small, sizeof small), 0);
  EXPECT_EQ(plat_product_setting("ConfigDir", small, sizeof small), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
}

#endif

}  // namespace
