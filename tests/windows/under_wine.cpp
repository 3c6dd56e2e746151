// Kept apart from the tests: the system headers define macros (near, far)
// that the tests' own names would collide with.

#include <windows.h>

namespace tdr::test {

// Wine's ntdll exports its version; Windows' does not.
bool under_wine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace tdr::test
