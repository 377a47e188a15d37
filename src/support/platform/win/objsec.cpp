#include "support/platform/win/objsec.h"

#include <sddl.h>

#include <string>
#include <vector>

namespace {

// The string form of the SID of the user the process runs as; empty when it
// cannot be had.
std::wstring process_user_sid() {
  HANDLE token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return std::wstring();
  std::wstring result;
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> info(size ? size : 1);
  wchar_t* text = nullptr;
  if (size && GetTokenInformation(token, TokenUser, info.data(), size, &size) &&
      ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid, &text)) {
    result = text;
    LocalFree(text);
  }
  CloseHandle(token);
  return result;
}

// Built once and kept for the life of the process: the objects it guards
// live as long.
SECURITY_ATTRIBUTES* build() {
  std::wstring user = process_user_sid();
  if (user.empty()) return nullptr;
  // Protected (P): no access is inherited from a parent container.
  std::wstring sddl = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;" + user + L")";
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd,
                                                            nullptr))
    return nullptr;
  static SECURITY_ATTRIBUTES attributes;
  attributes.nLength = sizeof attributes;
  attributes.lpSecurityDescriptor = sd;
  attributes.bInheritHandle = FALSE;
  return &attributes;
}

}  // namespace

SECURITY_ATTRIBUTES* owner_only_attributes() {
  static SECURITY_ATTRIBUTES* kept = build();
  return kept;
}
