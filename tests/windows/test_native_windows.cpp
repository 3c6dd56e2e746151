// Windows of our own, their messages, z-order, monitors and DPI through the
// native platform, against what the system must answer.

#include <string>
#include <vector>

#include "native_rig.hpp"
#include "windows/error_text.hpp"

namespace tdr::test {
namespace {

using namespace platform;

// What the test window's procedure saw, and what it answers.
struct Seen {
  std::vector<UINT> messages;
  HWND hwnd = 0;
  // Zero means no custom message is expected; tests that need one must set it after SetUp has
  // cleared the record.
  UINT custom = 0;
};
// A window procedure has no parameter for test state, so it shares this global with the tests.
// There is no lock: the system calls a procedure on the thread that created the window, which here
// is the test's own.
Seen g_seen;
constexpr LRESULT kCustomAnswer = 0x5EED;

// Records each message before acting on it, so messages answered early are noted too. It is
// entered from inside CreateWindowExW, SendMessageTimeoutW and DestroyWindow as well as from
// DispatchMessageW.
LRESULT test_proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  g_seen.messages.push_back(msg);
  g_seen.hwnd = hwnd;
  // The zero check matters because WM_NULL is message 0 and would otherwise match an unset custom.
  // Adding wParam shows that the argument arrived: 5 gives 0x5EED + 5 = 0x5EF2.
  if (msg == g_seen.custom && g_seen.custom != 0) return kCustomAnswer + static_cast<LRESULT>(wParam);
  // The quit request stays pending on the thread until a pump removes it, so each test that
  // destroys a window leaves one behind unless it pumps.
  if (msg == kWM_DESTROY) {
    native().PostQuitMessage(7);
    return 0;
  }
  return native().DefWindowProcW(hwnd, msg, wParam, lParam);
}

bool saw(UINT msg) {
  for (UINT m : g_seen.messages) {
    if (m == msg) return true;
  }
  return false;
}

constexpr char16_t kClass[] = u"TandrilNativeTest";

// Needs the class registered by SetUpTestSuite. Without WS_VISIBLE the window starts hidden, and
// the caller must destroy it. A failure comes back as a zero handle, with the reason in
// GetLastError.
HWND make_window(const char16_t* title, DWORD exStyle = 0) {
  Platform& p = native();
  return p.CreateWindowExW(exStyle, kClass, title, kWS_POPUP, 10, 20, 200, 100, 0, p.GetModuleHandleW(nullptr));
}

class NativeWindows : public ::testing::Test {
 protected:
  // Runs once before the suite's first test. The class is never unregistered, so the later tests
  // can all create windows from it.
  static void SetUpTestSuite() {
    WNDCLASSEXW wc;
    wc.cbSize = kWNDCLASSEXW_SIZE;
    wc.style = kCS_HREDRAW | kCS_VREDRAW;
    wc.lpfnWndProc = test_proc;
    wc.lpszClassName = kClass;
    ASSERT_NE(native().RegisterClassExW(&wc), 0) << "RegisterClassExW: " << native().GetLastError();
  }
  // Without this, saw() could find messages left by an earlier test's window.
  void SetUp() override { g_seen = {}; }
};

TEST_F(NativeWindows, ClassRegistersOnceAndRefusesMalformedRecords) {
  Platform& p = native();
  WNDCLASSEXW wc;
  wc.cbSize = kWNDCLASSEXW_SIZE;
  wc.lpfnWndProc = test_proc;
  wc.lpszClassName = kClass;
  // The name was already taken by SetUpTestSuite, so this otherwise valid record must fail as a
  // duplicate.
  EXPECT_EQ(p.RegisterClassExW(&wc), 0);
  EXPECT_EQ(p.GetLastError(), kERROR_CLASS_ALREADY_EXISTS);

  WNDCLASSEXW bad = wc;
  bad.cbSize = 48;
  // A fresh name rules out the duplicate error, leaving the size as the cause of the refusal.
  bad.lpszClassName = u"TandrilNativeBad";
  EXPECT_EQ(p.RegisterClassExW(&bad), 0);
  EXPECT_EQ(p.GetLastError(), kERROR_INVALID_PARAMETER);

  EXPECT_EQ(p.CreateWindowExW(0, u"TandrilNoSuchClass", u"x", kWS_POPUP, 0, 0, 10, 10, 0, p.GetModuleHandleW(nullptr)),
            HWND{0});
  // Windows says ERROR_CANNOT_FIND_WND_CLASS, Wine ERROR_CLASS_DOES_NOT_EXIST.
  constexpr DWORD kERROR_CLASS_DOES_NOT_EXIST = 1411;
  // Read once, so both comparisons and the failure text use the same value.
  const DWORD error = p.GetLastError();
  EXPECT_TRUE(error == kERROR_CANNOT_FIND_WND_CLASS || error == kERROR_CLASS_DOES_NOT_EXIST) << error;
}

TEST_F(NativeWindows, CreationReachesTheSeamProcedureWithTheWindowsHandle) {
  Platform& p = native();
  const HWND w = make_window(u"Tandril test A");
  ASSERT_NE(w, HWND{0}) << p.GetLastError();
  // Creation sends its messages before CreateWindowExW returns.
  constexpr UINT kWM_NCCREATE = 0x0081, kWM_CREATE = 0x0001;
  EXPECT_TRUE(saw(kWM_NCCREATE));
  EXPECT_TRUE(saw(kWM_CREATE));
  EXPECT_EQ(g_seen.hwnd, w);

  EXPECT_TRUE(p.IsWindow(w));
  char16_t name[64] = {};
  EXPECT_EQ(p.GetClassNameW(w, name, 64), static_cast<int>(std::u16string_view(kClass).size()));
  EXPECT_EQ(std::u16string_view(name), kClass);
  // A buffer too small gets what fits and a NUL.
  char16_t small[5] = {u'x', u'x', u'x', u'x', u'x'};
  EXPECT_EQ(p.GetClassNameW(w, small, 5), 4);
  EXPECT_EQ(std::u16string_view(small), u"Tand");

  EXPECT_EQ(p.FindWindowW(kClass, u"Tandril test A"), w);
  EXPECT_EQ(p.FindWindowExW(0, 0, kClass, u"Tandril test A"), w);
  EXPECT_EQ(p.FindWindowW(kClass, u"no such title"), HWND{0});

  EXPECT_FALSE(p.IsWindowVisible(w));
  // Showing sends WM_SHOWWINDOW to the procedure from inside ShowWindow, no
  // pump needed: the virtual window manager does the same.
  g_seen.messages.clear();
  p.ShowWindow(w, kSW_SHOWNOACTIVATE);
  EXPECT_TRUE(saw(kWM_SHOWWINDOW));
  EXPECT_TRUE(p.IsWindowVisible(w));
  EXPECT_TRUE(p.RedrawWindow(w, kRDW_INVALIDATE | kRDW_UPDATENOW));
  p.ShowWindow(w, kSW_HIDE);
  EXPECT_FALSE(p.IsWindowVisible(w));
  EXPECT_EQ(p.GetDpiForWindow(w), 96u);

  EXPECT_TRUE(p.DestroyWindow(w));
  EXPECT_FALSE(p.IsWindow(w));
  EXPECT_FALSE(p.IsWindow(HWND{0}));
}

TEST_F(NativeWindows, MessagesGoThroughSendPeekAndDispatch) {
  Platform& p = native();
  // Must be stored before the message is sent, since test_proc compares against it.
  g_seen.custom = p.RegisterWindowMessageW(u"TandrilNativeTestMessage");
  // Registered messages live in 0xC000..0xFFFF and one name is one number.
  EXPECT_GE(g_seen.custom, 0xC000u);
  EXPECT_LE(g_seen.custom, 0xFFFFu);
  EXPECT_EQ(p.RegisterWindowMessageW(u"TandrilNativeTestMessage"), g_seen.custom);
  EXPECT_NE(p.RegisterWindowMessageW(u"TandrilNativeTestOther"), g_seen.custom);

  const HWND w = make_window(u"Tandril test messages");
  ASSERT_NE(w, HWND{0});
  DWORD_PTR answer = 0;
  // The return value says whether the message was handled within 1000 ms; the procedure's own
  // result arrives through answer.
  EXPECT_NE(p.SendMessageTimeoutW(w, g_seen.custom, 5, 0, kSMTO_ABORTIFHUNG, 1000, &answer), 0);
  EXPECT_EQ(answer, static_cast<DWORD_PTR>(kCustomAnswer + 5));

  // Destroying the window makes the procedure post WM_QUIT; the pump sees it.
  EXPECT_TRUE(p.DestroyWindow(w));
  MSG msg;
  bool quit = false;
  // The zero window filter is needed because WM_QUIT belongs to the thread, not to a window. It is
  // delivered after other posted messages, so those are dispatched first, and the cap of 100 keeps
  // a busy queue from looping forever.
  for (int i = 0; i < 100 && p.PeekMessageW(&msg, 0, 0, 0, kPM_REMOVE); ++i) {
    if (msg.message == kWM_QUIT) {
      quit = true;
      EXPECT_EQ(msg.wParam, 7u);
      break;
    }
    p.TranslateMessage(&msg);
    p.DispatchMessageW(&msg);
  }
  EXPECT_TRUE(quit);
  // PostQuitMessage sets a flag that the removing peek clears, so no second WM_QUIT may follow.
  // msg is read only if the peek filled it.
  EXPECT_FALSE(p.PeekMessageW(&msg, 0, 0, 0, kPM_REMOVE) && msg.message == kWM_QUIT);
}

TEST_F(NativeWindows, ZOrderFollowsSetWindowPos) {
  Platform& p = native();
  const HWND a = make_window(u"Tandril z A"), b = make_window(u"Tandril z B");
  ASSERT_NE(a, HWND{0});
  ASSERT_NE(b, HWND{0});
  p.ShowWindow(a, kSW_SHOWNOACTIVATE);
  p.ShowWindow(b, kSW_SHOWNOACTIVATE);
  // With these flags the four zeros for position and size are ignored, and neither window is
  // activated.
  constexpr UINT kZOnly = kSWP_NOSIZE | kSWP_NOMOVE | kSWP_NOACTIVATE;
  // a directly below b: the window above a is b.
  EXPECT_TRUE(p.SetWindowPos(a, b, 0, 0, 0, 0, kZOnly));
  EXPECT_EQ(p.GetWindow(a, kGW_HWNDPREV), b);
  // Then b below a.
  EXPECT_TRUE(p.SetWindowPos(b, a, 0, 0, 0, 0, kZOnly));
  EXPECT_EQ(p.GetWindow(b, kGW_HWNDPREV), a);
  EXPECT_TRUE(p.SetWindowPos(a, kHWND_TOP, 0, 0, 0, 0, kZOnly));
  // A zero handle means nothing is above a, so this needs a desktop with no topmost window.
  EXPECT_EQ(p.GetWindow(a, kGW_HWNDPREV), HWND{0});
  p.DestroyWindow(a);
  p.DestroyWindow(b);
}

// The overlay gives its layered window attributes right after creating it;
// a window that is not layered refuses them.
TEST_F(NativeWindows, LayeredAttributesAndTheWindowRectangle) {
  Platform& p = native();
  const HWND layered = make_window(u"Tandril layered", kWS_EX_LAYERED | kWS_EX_TRANSPARENT);
  const HWND plain = make_window(u"Tandril plain");
  ASSERT_NE(layered, HWND{0});
  ASSERT_NE(plain, HWND{0});
  EXPECT_TRUE(p.SetLayeredWindowAttributes(layered, 0, 255, kLWA_ALPHA)) << p.GetLastError();
  EXPECT_FALSE(p.SetLayeredWindowAttributes(plain, 0, 255, kLWA_ALPHA));
  // Where the backend reads the list view's origin from: the window's
  // rectangle on the screen, right and bottom exclusive.
  RECT r;
  ASSERT_TRUE(p.GetWindowRect(plain, &r));
  EXPECT_EQ(r, (RECT{10, 20, 210, 120}));
  p.DestroyWindow(layered);
  p.DestroyWindow(plain);
}

TEST(NativeMonitors, TheDisplayIsOneMonitorAt96Dpi) {
  Platform& p = native();
  // The backend's thread is made per-monitor aware: V2 where the system
  // knows it (Windows 10 1703 on; Wine 8 refuses it with
  // ERROR_INVALID_PARAMETER), else the first version, which every system
  // with thread awareness knows.
  std::intptr_t set = kDPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2;
  if (p.SetThreadDpiAwarenessContext(set) == 0) {
    EXPECT_EQ(p.GetLastError(), kERROR_INVALID_PARAMETER);
    set = kDPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE;
    EXPECT_NE(p.SetThreadDpiAwarenessContext(set), 0) << p.GetLastError();
  }
  EXPECT_EQ(p.SetThreadDpiAwarenessContext(7), 0) << "not a context";
  // The thread's context is the system's value for the one set: equal to
  // it through the system, per-monitor aware either way.
  const std::intptr_t now = p.GetThreadDpiAwarenessContext();
  ASSERT_NE(now, 0);
  EXPECT_TRUE(p.AreDpiAwarenessContextsEqual(now, set));
  EXPECT_EQ(p.GetAwarenessFromDpiAwarenessContext(now), kDPI_AWARENESS_PER_MONITOR_AWARE);
  EXPECT_EQ(p.GetAwarenessFromDpiAwarenessContext(kDPI_AWARENESS_CONTEXT_UNAWARE), kDPI_AWARENESS_UNAWARE);
  EXPECT_FALSE(p.AreDpiAwarenessContextsEqual(now, kDPI_AWARENESS_CONTEXT_UNAWARE));

  std::vector<std::pair<HMONITOR, RECT>> monitors;
  EXPECT_TRUE(p.EnumDisplayMonitors([&](HMONITOR m, const RECT& r) {
    monitors.emplace_back(m, r);
    return BOOL{1};
  }));
  ASSERT_EQ(monitors.size(), 1u);
  const auto [monitor, rect] = monitors[0];
  EXPECT_EQ(rect, (RECT{0, 0, kScreenWidth, kScreenHeight}));

  MONITORINFOEXW info;
  info.cbSize = kMONITORINFOEXW_SIZE;
  ASSERT_TRUE(p.GetMonitorInfoW(monitor, &info));
  EXPECT_EQ(info.rcMonitor, rect);
  EXPECT_LE(info.rcWork.bottom - info.rcWork.top, kScreenHeight);
  EXPECT_GT(info.rcWork.bottom - info.rcWork.top, 0);
  EXPECT_EQ(info.dwFlags & kMONITORINFOF_PRIMARY, kMONITORINFOF_PRIMARY);
  EXPECT_EQ(std::u16string_view(info.szDevice).substr(0, 4), u"\\\\.\\");

  MONITORINFOEXW wrong;
  wrong.cbSize = 40;
  EXPECT_FALSE(p.GetMonitorInfoW(monitor, &wrong));

  UINT dx = 0, dy = 0;
  EXPECT_EQ(p.GetDpiForMonitor(monitor, kMDT_EFFECTIVE_DPI, &dx, &dy), kS_OK);
  EXPECT_EQ(dx, 96u);
  EXPECT_EQ(dy, 96u);
  EXPECT_EQ(p.GetDpiForMonitor(monitor, kMDT_EFFECTIVE_DPI, nullptr, &dy), kE_INVALIDARG);

  EXPECT_EQ(p.GetSystemMetrics(kSM_XVIRTUALSCREEN), 0);
  EXPECT_EQ(p.GetSystemMetrics(kSM_YVIRTUALSCREEN), 0);
  EXPECT_EQ(p.GetSystemMetrics(kSM_CXVIRTUALSCREEN), kScreenWidth);
  EXPECT_EQ(p.GetSystemMetrics(kSM_CYVIRTUALSCREEN), kScreenHeight);

  // Stopping the enumeration early is honoured.
  int calls = 0;
  p.EnumDisplayMonitors([&](HMONITOR, const RECT&) {
    ++calls;
    return BOOL{0};
  });
  EXPECT_EQ(calls, 1);
}

TEST(NativeErrors, SystemTexts) {
  Platform& p = native();
  std::u16string text;
  EXPECT_GT(p.FormatMessageW(MessageTable::System, static_cast<DWORD>(kE_INVALIDARG), &text), 0u);
  EXPECT_NE(text.find(u"parameter"), std::u16string::npos);
  EXPECT_EQ(p.FormatMessageW(MessageTable::System, 0x2FFFFFFFu, &text), 0u);
  EXPECT_TRUE(text.empty());
  // Nothing left error information on this thread.
  std::u16string info;
  EXPECT_EQ(p.GetErrorInfo(&info), kS_FALSE);

  // NTSTATUS texts come from ntdll's table, which Wine's ntdll lacks: the
  // length returned is that of the text either way.
  constexpr DWORD kSTATUS_ACCESS_VIOLATION = 0xC0000005u;
  EXPECT_EQ(p.FormatMessageW(MessageTable::Ntdll, kSTATUS_ACCESS_VIOLATION, &text), text.size());

  // The device losses carry words whether the system's table has them
  // (Windows) or not (Wine): never the bare number.
  for (std::uint32_t code : {0x887A0005u, 0x887A0006u, 0x887A0007u, 0x8899000Cu}) {
    const std::string hex = windows::hresult_hex(hresult(code));
    const std::string words = windows::error_text(p, hresult(code));
    EXPECT_GT(words.size(), hex.size() + 10) << words;
    EXPECT_EQ(words.substr(words.size() - hex.size() - 2), "(" + hex + ")") << words;
  }
}

}  // namespace
}  // namespace tdr::test

namespace tdr::test {
namespace {

using namespace platform;

// The icon-title font and spacing the labels are laid out with: scaled with
// the DPI asked for.
TEST(NativeMetrics, IconMetricsFollowTheDpi) {
  Platform& p = native();
  ICONMETRICSW at96, at192;
  // The size must be filled in before the call, which checks it.
  at96.cbSize = at192.cbSize = kICONMETRICSW_SIZE;
  ASSERT_TRUE(p.SystemParametersInfoForDpi(kSPI_GETICONMETRICS, kICONMETRICSW_SIZE, &at96, 0, 96));
  ASSERT_TRUE(p.SystemParametersInfoForDpi(kSPI_GETICONMETRICS, kICONMETRICSW_SIZE, &at192, 0, 192));
  // A negative height asks for character height rather than cell height.
  EXPECT_LT(at96.lfFont.lfHeight, 0);
  EXPECT_NE(at96.lfFont.lfFaceName[0], u'\0');
  EXPECT_EQ(std::u16string_view(at96.lfFont.lfFaceName), std::u16string_view(at192.lfFont.lfFaceName));
  // Doubling the DPI doubles the height, for example -12 to -24; the tolerance of 1 allows for
  // rounding.
  EXPECT_NEAR(at192.lfFont.lfHeight, 2 * at96.lfFont.lfHeight, 1);
  EXPECT_NEAR(at192.iHorzSpacing, 2 * at96.iHorzSpacing, 1);
  EXPECT_GT(at96.iHorzSpacing, 0);

  ICONMETRICSW plain;
  plain.cbSize = kICONMETRICSW_SIZE;
  ASSERT_TRUE(p.SystemParametersInfoW(kSPI_GETICONMETRICS, kICONMETRICSW_SIZE, &plain, 0));
  // The call without a DPI argument must agree with the 96 DPI result on this display.
  EXPECT_EQ(plain.lfFont.lfHeight, at96.lfFont.lfHeight);
  // Starts at a value that is neither answer, so a call that wrote nothing would be noticed.
  BOOL wrap = -1;
  EXPECT_TRUE(p.SystemParametersInfoW(kSPI_GETICONTITLEWRAP, 0, &wrap, 0));
  EXPECT_TRUE(wrap == 0 || wrap == 1);

  // A structure of the wrong size is refused.
  ICONMETRICSW wrong;
  wrong.cbSize = 40;
  EXPECT_FALSE(p.SystemParametersInfoW(kSPI_GETICONMETRICS, 40, &wrong, 0));
}

}  // namespace
}  // namespace tdr::test
