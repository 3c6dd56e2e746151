// The simulation itself behaves as the platform does where the backend
// depends on it.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string_view>
#include <thread>
#include <vector>

#include "virtual_rig.hpp"

namespace tdr::test {
namespace {

using namespace platform;
using platform::virtual_desktop::sample_desktop;

// Initialisation is counted per thread. The first call returns S_OK, a repeat in the same mode
// returns S_FALSE but still adds to the count, and a call in the other mode is refused and adds
// nothing. Two accepted calls therefore need two CoUninitialize calls before the apartment is
// gone.
TEST(VirtualDesktop, ComApartmentsPerThread) {
  auto desk = VirtualDesktop::create(sample_desktop());
  Com<IShellWindows> windows;
  EXPECT_EQ(desk->CoCreateInstance(CLSID::ShellWindows, kCLSCTX_LOCAL_SERVER, &windows), kCO_E_NOTINITIALIZED);
  EXPECT_EQ(desk->CoInitializeEx(kCOINIT_APARTMENTTHREADED), kS_OK);
  EXPECT_EQ(desk->CoInitializeEx(kCOINIT_APARTMENTTHREADED), kS_FALSE);
  EXPECT_EQ(desk->CoInitializeEx(kCOINIT_MULTITHREADED), kRPC_E_CHANGED_MODE);
  // The same request failed above with CO_E_NOTINITIALIZED, so the missing apartment was all that
  // stood in its way.
  EXPECT_EQ(desk->CoCreateInstance(CLSID::ShellWindows, kCLSCTX_LOCAL_SERVER, &windows), kS_OK);
  // Another thread has an apartment of its own.
  std::thread([&] {
    Com<IShellWindows> other;
    EXPECT_EQ(desk->CoCreateInstance(CLSID::ShellWindows, kCLSCTX_LOCAL_SERVER, &other), kCO_E_NOTINITIALIZED);
  }).join();
  desk->CoUninitialize();
  // Still 1 after one release, because the S_FALSE call holds a count too. The other thread never
  // initialised and so adds nothing.
  EXPECT_EQ(desk->com_apartments(), 1u);
  desk->CoUninitialize();
  EXPECT_EQ(desk->com_apartments(), 0u);
}

TEST(VirtualDesktop, FaultsSkipThenFailSomeOrAllCalls) {
  auto desk = VirtualDesktop::create(sample_desktop());
  // A fault for a call name the simulation does not know is refused, so a misspelt name shows up
  // here instead of quietly never firing.
  EXPECT_FALSE(desk->fail({"NoSuchCall", kE_FAIL, 0, std::nullopt, std::nullopt}));
  // Skip one call, then fail two: the four calls below give OK, denied, denied, OK. With no
  // failure count, as in the later fault, every call fails until clear_faults.
  ASSERT_TRUE(desk->fail({"GetDpiForMonitor", kE_ACCESSDENIED, 1, 2, std::nullopt}));
  std::vector<HMONITOR> handles;
  desk->EnumDisplayMonitors([&](HMONITOR h, const RECT&) {
    handles.push_back(h);
    // A nonzero return continues the enumeration, so the size check below really counts the
    // monitors.
    return 1;
  });
  ASSERT_EQ(handles.size(), 1u);
  std::vector<HRESULT> seen;
  UINT x = 0, y = 0;
  for (int i = 0; i < 4; ++i) seen.push_back(desk->GetDpiForMonitor(handles[0], kMDT_EFFECTIVE_DPI, &x, &y));
  EXPECT_EQ(seen, (std::vector<HRESULT>{kS_OK, kE_ACCESSDENIED, kE_ACCESSDENIED, kS_OK}));
  ASSERT_TRUE(desk->fail({"GetDpiForMonitor", kE_FAIL, 0, std::nullopt, std::nullopt}));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(desk->GetDpiForMonitor(handles[0], kMDT_EFFECTIVE_DPI, &x, &y), kE_FAIL);
  desk->clear_faults();
  EXPECT_EQ(desk->GetDpiForMonitor(handles[0], kMDT_EFFECTIVE_DPI, &x, &y), kS_OK);
  // Failed calls count as well, and clear_faults does not reset the counter: 4 + 3 + 1 = 8.
  EXPECT_EQ(desk->calls("GetDpiForMonitor"), 8u);
}

TEST(VirtualDesktop, ExplorerRestartReplacesWindowsAndKeepsItems) {
  VirtualRig rig;
  const HWND view = rig.desk->view_window(), listview = rig.desk->listview_window();
  const auto items = rig.desk->items();
  // Makes the backend use the old windows first, so that list_icons further down has to cope with
  // handles that died in the restart.
  ASSERT_TRUE(rig.backend->get_flags());
  rig.desk->restart_explorer();
  EXPECT_FALSE(rig.desk->IsWindow(view));
  EXPECT_FALSE(rig.desk->IsWindow(listview));
  EXPECT_NE(rig.desk->view_window(), view);
  EXPECT_TRUE(rig.desk->IsWindow(rig.desk->view_window()));
  // Class names match without regard to case: "progman" finds the window that another test here
  // looks up as "Progman".
  const HWND progman = rig.desk->FindWindowExW(0, 0, u"progman", nullptr);
  EXPECT_EQ(rig.desk->FindWindowExW(progman, 0, u"SHELLDLL_DefView", nullptr), rig.desk->view_window());
  EXPECT_EQ(rig.desk->FindWindowExW(rig.desk->view_window(), 0, u"SysListView32", u"FolderView"),
            rig.desk->listview_window());
  ASSERT_EQ(rig.desk->broadcasts().size(), 1u);
  EXPECT_EQ(rig.desk->broadcasts()[0].name, "TaskbarCreated");
  // The desktop is registered with ShellWindows a moment after the windows.
  ASSERT_TRUE(succeeded(rig.desk->CoInitializeEx(kCOINIT_APARTMENTTHREADED)));
  Com<IShellWindows> shell_windows;
  ASSERT_EQ(rig.desk->CoCreateInstance(CLSID::ShellWindows, kCLSCTX_LOCAL_SERVER, &shell_windows), kS_OK);
  VARIANT loc{VARIANT::Type::I4, kCSIDL_DESKTOP}, root{};
  std::int32_t hwnd = 0;
  Com<IDispatch> dispatch;
  // S_FALSE is a success code, so a caller that tests only for failure would go on with a null
  // dispatch. Not being registered yet shows only in this exact code and the null pointer.
  EXPECT_EQ(shell_windows->FindWindowSW(&loc, &root, kSWC_DESKTOP, &hwnd, kSWFO_NEEDDISPATCH, &dispatch), kS_FALSE);
  EXPECT_EQ(dispatch, nullptr);
  auto listed = rig.backend->list_icons();  // reconnects, waiting for the registration
  ASSERT_TRUE(listed);
  EXPECT_EQ(shell_windows->FindWindowSW(&loc, &root, kSWC_DESKTOP, &hwnd, kSWFO_NEEDDISPATCH, &dispatch), kS_OK);
  rig.desk->CoUninitialize();
  // Must stop the test on a mismatch, since the loop indexes both lists by the same i.
  ASSERT_EQ(listed->size(), items.size());
  for (std::size_t i = 0; i < items.size(); ++i)
    EXPECT_EQ((*listed)[i].position, (motion::Point{items[i].position.x, items[i].position.y}));
}

TEST(VirtualDesktop, DisplayAndDpiChangesAreBroadcast) {
  auto desk = VirtualDesktop::create(sample_desktop());
  EXPECT_TRUE(desk->change_dpi(u"\\\\.\\DISPLAY1", 120));
  EXPECT_FALSE(desk->change_dpi(u"\\\\.\\DISPLAY9", 120));
  EXPECT_EQ(desk->monitors()[0].dpi, 120u);
  // This is a copy, so editing it changes nothing on the desktop until it is handed to
  // change_display.
  auto monitors = desk->monitors();
  monitors[0].bounds.right = 2560;
  desk->change_display(monitors);
  const auto b = desk->broadcasts();
  // One broadcast for the successful DPI change and one for the display change; the refused
  // DISPLAY9 call sends none.
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0].message, kWM_DPICHANGED);
  EXPECT_EQ(b[1].message, kWM_DISPLAYCHANGE);
  EXPECT_EQ(desk->monitors()[0].bounds.right, 2560);
}

TEST(VirtualDesktop, SpacingQueryAnswersOnceTheListViewRecovers) {
  auto desk = VirtualDesktop::create(sample_desktop());
  desk->hang_listview(true);
  std::thread recover([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    desk->hang_listview(false);
  });
  // SendMessageTimeoutW returns only whether the message was answered; the answer itself is
  // written here.
  DWORD_PTR spacing = 0;
  // A generous timeout: the answer comes when the thread recovers.
  const LRESULT sent = desk->SendMessageTimeoutW(desk->listview_window(), kLVM_GETITEMSPACING, 0, 0,
                                                 kSMTO_ABORTIFHUNG, 60000, &spacing);
  recover.join();
  EXPECT_NE(sent, 0);
  // Horizontal spacing is in the low word and vertical in the high word: 75 across and 100 down
  // pack to 6553675.
  EXPECT_EQ(spacing, (100u << 16) | 75u);
  // A destroyed window answers nothing.
  const HWND old = desk->listview_window();
  desk->destroy_view_window();
  EXPECT_EQ(desk->SendMessageTimeoutW(old, kLVM_GETITEMSPACING, 0, 0, kSMTO_ABORTIFHUNG, 1000, &spacing), 0);
  EXPECT_EQ(desk->GetLastError(), kERROR_INVALID_WINDOW_HANDLE);
}

// What waits for Explorer's thread waits while it hangs; what is posted to
// it happens when it answers again.
TEST(VirtualDesktop, AHungExplorerHoldsSynchronousCallsAndQueuesPostedOnes) {
  auto desk = VirtualDesktop::create(sample_desktop());
  const HWND view = desk->view_window(), listview = desk->listview_window();
  struct Case {
    const char* what;
    std::function<void()> call;
    bool waits;
  };
  // ShowWindowAsync has to stay last: the check after the loop reads the state it leaves, and any
  // further case would show the list view again.
  const std::vector<Case> cases = {
      {"ShowWindow", [&] { desk->ShowWindow(listview, kSW_HIDE); }, true},
      {"RedrawWindow now, with children", [&] { desk->RedrawWindow(view, kRDW_INVALIDATE | kRDW_ALLCHILDREN | kRDW_UPDATENOW); }, true},
      {"RedrawWindow now", [&] { desk->RedrawWindow(listview, kRDW_INVALIDATE | kRDW_UPDATENOW); }, true},
      {"RedrawWindow invalidating", [&] { desk->RedrawWindow(view, kRDW_INVALIDATE | kRDW_ALLCHILDREN); }, false},
      {"ShowWindowAsync", [&] { desk->ShowWindowAsync(listview, kSW_HIDE); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Undoes the hide of an earlier case. It has to come before the hang, because ShowWindow
    // itself waits for Explorer's thread.
    desk->ShowWindow(listview, kSW_SHOW);
    desk->hang_listview(true);
    std::atomic<bool> returned{false};
    std::thread caller([&] {
      c.call();
      returned = true;
    });
    // Long enough for a call that does not wait to have returned; one that waits is still blocked,
    // however long this is.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(returned.load(), !c.waits);
    // Posted: not done while the thread hangs.
    if (std::string_view(c.what) == "ShowWindowAsync") {
      EXPECT_TRUE(desk->listview_visible());
    }
    // Must come before the join, or a waiting call would never return and the join would block for
    // good.
    desk->hang_listview(false);
    caller.join();
  }
  // The posted hide took effect when Explorer answered.
  EXPECT_FALSE(desk->listview_visible());
}

}  // namespace
}  // namespace tdr::test

namespace tdr::test {
namespace {

// Global because a window procedure is a plain function pointer and cannot carry captured state.
// The test clears it before each step it checks, so earlier messages do not count.
std::vector<std::pair<HWND, UINT>> g_delivered;

LRESULT record_message(HWND hwnd, UINT msg, WPARAM, LPARAM) {
  g_delivered.emplace_back(hwnd, msg);
  return 0;
}

TEST(VirtualDesktop, WindowsOfOurOwnZOrderAndMessages) {
  auto desk = VirtualDesktop::create(sample_desktop());
  WNDCLASSEXW wc;
  wc.cbSize = kWNDCLASSEXW_SIZE;
  wc.lpfnWndProc = record_message;
  wc.lpszClassName = u"TestWindow";
  ASSERT_NE(desk->RegisterClassExW(&wc), 0);
  EXPECT_EQ(desk->RegisterClassExW(&wc), 0);
  // Registering a class name twice fails with Win32 error 1410 (0x582), class already exists,
  // which as an HRESULT is 0x80070582.
  EXPECT_EQ(hresult_from_win32(desk->GetLastError()), hresult(0x80070582));

  const HWND progman = desk->FindWindowW(u"Progman", nullptr);
  const HWND tray = desk->FindWindowW(u"Shell_TrayWnd", nullptr);
  // Made by a per-monitor aware thread, as the overlay is: the window has its
  // monitor's DPI. One from an unaware thread is drawn at 96 and scaled.
  std::thread([&] {
    const HWND unaware = desk->CreateWindowExW(0, u"TestWindow", u"", kWS_POPUP, 0, 0, 10, 10, 0, 0);
    desk->change_dpi(u"\\\\.\\DISPLAY1", 144);
    EXPECT_EQ(desk->GetDpiForWindow(unaware), 96u);
    // Back to 96, so that the later change to 144 is a real change for the window under test.
    desk->change_dpi(u"\\\\.\\DISPLAY1", 96);
    EXPECT_TRUE(desk->DestroyWindow(unaware));
  }).join();
  // Has to come before CreateWindowExW, as a window takes its DPI awareness from the thread at
  // creation.
  ASSERT_NE(desk->SetThreadDpiAwarenessContext(kDPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2), 0);
  const HWND w = desk->CreateWindowExW(kWS_EX_TOOLWINDOW, u"TestWindow", u"test", kWS_POPUP, -10, 0, 100, 50, 0, 0);
  ASSERT_NE(w, 0u);
  EXPECT_FALSE(desk->IsWindowVisible(w));  // not shown until asked
  // New windows open above every other non-topmost window, under the task bar.
  auto z = desk->z_order();
  ASSERT_GE(z.size(), 4u);
  EXPECT_EQ(z[0], tray);
  EXPECT_EQ(z[1], w);
  EXPECT_EQ(z.back(), progman);
  // The bottom is below even Progman. NOSIZE and NOMOVE make the four zeros ignored, so only the
  // order changes.
  ASSERT_TRUE(desk->SetWindowPos(w, kHWND_BOTTOM, 0, 0, 0, 0, kSWP_NOSIZE | kSWP_NOMOVE));
  EXPECT_EQ(desk->z_order().back(), w);
  // The second argument is the window to be placed behind, so the tray becomes the one just above
  // w.
  ASSERT_TRUE(desk->SetWindowPos(w, tray, 0, 0, 0, 0, kSWP_NOSIZE | kSWP_NOMOVE));
  EXPECT_EQ(desk->GetWindow(w, kGW_HWNDPREV), tray);
  char16_t cls[64];
  // The returned length leaves out the terminator: "TestWindow" has 10 characters.
  EXPECT_EQ(desk->GetClassNameW(w, cls, 64), 10);
  EXPECT_EQ(std::u16string(cls), u"TestWindow");
  EXPECT_EQ(desk->GetSystemMetrics(kSM_CXVIRTUALSCREEN), 1920);
  EXPECT_EQ(desk->RegisterWindowMessageW(u"TaskbarCreated"), desk->RegisterWindowMessageW(u"TaskbarCreated"));

  // Broadcasts reach our window on this thread's queue, in order; another
  // thread's queue stays empty. Explorer restarting leaves our window alone.
  desk->restart_explorer();
  desk->change_dpi(u"\\\\.\\DISPLAY1", 144);
  std::thread([&] {
    MSG m;
    EXPECT_FALSE(desk->PeekMessageW(&m, 0, 0, 0, kPM_REMOVE));
  }).join();
  g_delivered.clear();
  MSG m;
  while (desk->PeekMessageW(&m, 0, 0, 0, kPM_REMOVE)) desk->DispatchMessageW(&m);
  // Just two entries: the DPI changes made in the unaware thread came before w existed.
  const std::vector<std::pair<HWND, UINT>> expected = {{w, desk->RegisterWindowMessageW(u"TaskbarCreated")},
                                                       {w, kWM_DPICHANGED}};
  EXPECT_EQ(g_delivered, expected);
  EXPECT_TRUE(desk->IsWindow(w));
  EXPECT_EQ(desk->GetDpiForWindow(w), 144u);

  // Destroying sends WM_DESTROY at once; only the owner may destroy.
  std::thread([&] { EXPECT_FALSE(desk->DestroyWindow(w)); }).join();
  // Nothing is pumped after this, so the WM_DESTROY recorded below can only come from
  // DestroyWindow calling the procedure directly.
  g_delivered.clear();
  ASSERT_TRUE(desk->DestroyWindow(w));
  EXPECT_EQ(g_delivered, (std::vector<std::pair<HWND, UINT>>{{w, kWM_DESTROY}}));
  EXPECT_FALSE(desk->IsWindow(w));
}

}  // namespace
}  // namespace tdr::test
