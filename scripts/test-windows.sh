#!/usr/bin/env bash
# Cross-compiles the Windows build with mingw-w64 and runs its tests (the
# native platform and the backend on it) under Wine, on an Xvfb display of
# its own, with Wine's Direct3D on its Vulkan renderer. A Wine prefix and
# home of its own live under the build folder. Exits non-zero if the build
# or any test fails. TDR_SKIP_SETUP=1 skips the installation step (the full
# test script has already run it).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

if [ "${TDR_SKIP_SETUP:-0}" != 1 ]; then
  bash scripts/setup.sh
fi

build=build/windows
python=${PYTHON:-python3}
# The extension module is built against python.org's Windows CPython of the
# build machine's Python's minor version (fetched once, into build/cache),
# with that Python's headers. Where none is pinned for that version, the
# build goes without the module and the run under Wine without Python.
fetched=0
winpython=$("$python" scripts/fetch-windows-python.py --print-dir) || fetched=$?
if [ "$fetched" -eq 0 ]; then
  headers=$("$python" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')
  module_options=(-DTDR_BUILD_PYTHON=ON -DTDR_WINDOWS_PYTHON_DIR="$winpython" -DTDR_PYTHON_HEADERS="$headers")
elif [ "$fetched" -eq 3 ]; then
  echo "test-windows: no Windows CPython is pinned for $("$python" -V): the module and tandril under Wine are skipped" >&2
  module_options=(-DTDR_BUILD_PYTHON=OFF)
else
  exit "$fetched"
fi
echo "== Windows build (mingw-w64)"
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake "${module_options[@]}" \
  -DTDR_BUILD_TESTS=ON -DTDR_WERROR=ON -Wno-deprecated >/dev/null
cmake --build "$build"
module=
if [ "$fetched" -eq 0 ]; then
  module=$(echo "$build"/src/_tandril.*.pyd)
fi

# The module must load on every Windows 10: what it imports from the system
# is what 1507 exports; anything newer is looked up at run time. The test
# program links the whole native platform, so its import table has every
# import the module has. A probe that imports a function of 1607 shows the
# check refuses what it must.
objdump=x86_64-w64-mingw32-objdump
"$python" scripts/check-windows-imports.py "$objdump" "$build/tests/windows/test_native.exe"
if [ -n "$module" ]; then
  "$python" scripts/check-windows-imports.py "$objdump" "$module"
fi
probe=$build/import-probe.exe
printf '#include <windows.h>\nint main() { return (int)GetDpiForWindow(nullptr); }\n' |
  x86_64-w64-mingw32-g++ -x c++ - -o "$probe" -luser32
if "$python" scripts/check-windows-imports.py "$objdump" "$probe" 2>"$build/import-probe.log"; then
  echo "test-windows: the import check let GetDpiForWindow through" >&2
  exit 1
fi
grep -q "imports GetDpiForWindow from user32.dll" "$build/import-probe.log" || {
  echo "test-windows: the import check did not name GetDpiForWindow" >&2
  cat "$build/import-probe.log" >&2
  exit 1
}
# mingw-w64 frees a thread's emulated TLS before it runs the destructors of
# the thread's thread_local objects, which then work on freed memory as the
# thread ends (a crash now and then, at a controller's end): no object of
# ours registers one (common/per_thread.hpp keeps such state instead).
tls_destructors=$(find "$build/src" -name '*.obj' -print0 | xargs -0 x86_64-w64-mingw32-nm -A -u |
  grep -w __cxa_thread_atexit || true)
if [ -n "$tls_destructors" ]; then
  echo "test-windows: thread_local objects with destructors (use PerThread):" >&2
  echo "$tls_destructors" >&2
  exit 1
fi

echo "== Windows tests (Wine)"
wine_dir=$root/$build/wine
mkdir -p "$wine_dir/home"
export WINEPREFIX=$wine_dir/prefix
export HOME=$wine_dir/home
export WINEDLLOVERRIDES=winemenubuilder.exe=d
export WINEDEBUG=${WINEDEBUG:--all}
unset WAYLAND_DISPLAY

pids=()
cleanup() {
  # Wine's processes of this prefix end with its server; then the display.
  wineserver -k 2>/dev/null || true
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}
trap cleanup EXIT

# The display: 1280x1024 at 96 dpi, the number chosen by the server itself.
display_file=$wine_dir/display
: >"$display_file"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -dpi 96 -nolisten tcp 3>"$display_file" 2>"$wine_dir/xvfb.log" &
pids+=($!)
for _ in $(seq 1 100); do
  [ -s "$display_file" ] && break
  sleep 0.1
done
[ -s "$display_file" ] || { echo "test-windows: Xvfb did not start" >&2; cat "$wine_dir/xvfb.log" >&2; exit 1; }
export DISPLAY=:$(head -n1 "$display_file")

# Wine's Shell (the ShellWindows server, the desktop's browser and view)
# lives in the explorer of a desktop named "shell", as large as the display;
# every program joins it.
wine_settings() {
  wine reg add 'HKCU\Software\Wine\Direct3D' /v renderer /d vulkan /f >/dev/null 2>&1 &&
    wine reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d shell /f >/dev/null 2>&1 &&
    wine reg add 'HKCU\Software\Wine\Explorer\Desktops' /v shell /d 1280x1024 /f >/dev/null 2>&1
}
# A new prefix: its first session already runs a desktop of the default
# name, whose explorer never serves the Shell; the settings hold from the
# next session, so this one ends once they are saved.
new_prefix() {
  timeout 300 wineboot -i >"$wine_dir/wineboot.log" 2>&1 || { echo "wineboot -i failed" >>"$wine_dir/wineboot.log"; return 1; }
  wine_settings || { echo "the registry settings could not be written" >>"$wine_dir/wineboot.log"; return 1; }
  wineserver -k 2>/dev/null || true
  timeout 120 wineserver -w || { echo "the first session did not end" >>"$wine_dir/wineboot.log"; return 1; }
}
# Ready once a set-up has ended well: a set-up that failed half-way (Wine's
# first boot now and then does, for no reason it prints) is made again from
# nothing, up to three times.
ready_mark=$wine_dir/prefix-ready
if [ ! -f "$ready_mark" ]; then
  echo "== New Wine prefix"
  made=0
  for attempt in 1 2 3; do
    rm -rf "$WINEPREFIX"
    mkdir -p "$WINEPREFIX"
    if new_prefix; then
      made=1
      break
    fi
    echo "test-windows: setting up the Wine prefix failed (try $attempt of 3):" >&2
    cat "$wine_dir/wineboot.log" >&2
    wineserver -k 2>/dev/null || true
    timeout 60 wineserver -w 2>/dev/null || true
  done
  [ "$made" = 1 ] || { echo "test-windows: no Wine prefix could be set up" >&2; exit 1; }
  touch "$ready_mark"
fi

# One persistent server for every Wine process of the run.
wineserver -f -p &
pids+=($!)
wine_settings
wine explorer /desktop=shell,1280x1024 >/dev/null 2>&1 &
pids+=($!)
# The explorer registers its Shell a moment after it starts: the first test
# of the Shell chain is repeated until it passes before the whole run; if it
# never does, the run stops here with that test's output.
tests=$build/tests/windows/test_native.exe
ready=0
for _ in $(seq 1 20); do
  if timeout 60 wine "$tests" --gtest_filter=NativeShell.TheChainReachesTheDesktopFolderView >"$wine_dir/ready.log" 2>&1; then
    ready=1
    break
  fi
  sleep 1
done
if [ "$ready" != 1 ]; then
  echo "test-windows: Wine's desktop never served the Shell" >&2
  cat "$wine_dir/ready.log" >&2
  exit 1
fi

set +e
timeout 900 wine "$tests" --gtest_brief=1 "$@"
status=$?
set -e

# The package on the Windows CPython, on the same desktop: the pure-Python
# files and the cross-built module in a folder the distribution's ._pth
# names (it decides sys.path; PYTHONPATH is not read).
if [ -n "$module" ]; then
  echo "== tandril on Windows CPython (Wine)"
  pyrun=$build/python
  rm -rf "$pyrun"
  cp -r "$winpython" "$pyrun"
  mkdir -p "$pyrun/packages"
  cp -r python/tandril "$pyrun/packages/"
  rm -rf "$pyrun/packages/tandril/__pycache__"
  cp "$module" "$pyrun/packages/tandril/"
  cp tests/windows/python_smoke.py "$pyrun/"
  pth=$(echo "$pyrun"/python3*._pth)
  printf '%s\n' "$(basename "${pth%._pth}").zip" . packages >"$pth"
  logs=$build/python-logs
  rm -rf "$logs"
  mkdir -p "$logs"
  wine_python() { # NAME ARGS...: output and errors in $logs/NAME.out and .err
    local name=$1
    shift
    "$python" scripts/check-wine-python.py run "$logs/$name.out" "$logs/$name.err" 120 wine "$pyrun/python.exe" "$@"
  }
  py_status=0
  py_fail() {
    echo "test-windows: $1" >&2
    for f in "${@:2}"; do
      echo "--- $f" >&2
      cat "$f" >&2
    done
    py_status=1
  }
  traceback_free() {
    ! grep -l "Traceback (most recent call last)" "$@" >/dev/null
  }
  set +e
  wine_python version -c "import tandril; print(tandril.__version__)"
  version_status=$?
  version=$(tr -d '\r' <"$logs/version.out")
  expected_version=$(sed -n 's/^project(tandril VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
  if [ "$version_status" -ne 0 ] || [ "$version" != "$expected_version" ]; then
    py_fail "import tandril under Wine: exit $version_status, version '$version' (expected $expected_version)" \
      "$logs/version.out" "$logs/version.err"
  fi
  wine_python smoke "$pyrun/python_smoke.py" --native
  smoke_status=$?
  # The same values from the build machine's own build (installed: pip install .).
  if ! (cd tests/python && "$python" ../windows/python_smoke.py) >"$logs/smoke-host.out" 2>"$logs/smoke-host.err"; then
    py_fail "the binding's values here (is tandril installed for $python?)" "$logs/smoke-host.err"
  elif [ "$smoke_status" -ne 0 ] || ! traceback_free "$logs/smoke.err" ||
    ! "$python" scripts/check-wine-python.py smoke "$logs/smoke-host.out" "$logs/smoke.out" 1280x1024; then
    py_fail "the binding's values under Wine (exit $smoke_status)" "$logs/smoke.out" "$logs/smoke.err"
  fi
  wine_python doctor-json -m tandril doctor --json
  doctor_json_status=$?
  wine_python doctor -m tandril doctor
  doctor_status=$?
  if ! traceback_free "$logs/doctor-json.err" "$logs/doctor.err" ||
    ! "$python" scripts/check-wine-python.py doctor "$logs/doctor-json.out" "$doctor_json_status" \
      "$logs/doctor.out" "$doctor_status"; then
    py_fail "tandril doctor under Wine" "$logs/doctor-json.out" "$logs/doctor-json.err" "$logs/doctor.err"
  fi
  # The bench lines of the doctor: on the native desktop, each scene says
  # why it cannot run here.
  wine_python doctor-bench -m tandril doctor --bench --frames 2 --json
  doctor_bench_status=$?
  if ! traceback_free "$logs/doctor-bench.err" ||
    ! "$python" scripts/check-wine-python.py bench "$logs/doctor-bench.out" "$doctor_bench_status"; then
    py_fail "tandril doctor --bench under Wine" "$logs/doctor-bench.out" "$logs/doctor-bench.err"
  fi
  set -e
  echo "tandril $version on Windows CPython $(basename "$winpython") under Wine: python -m tandril doctor (exit $doctor_status)"
  # Written in the ANSI code page a Windows program writes to a pipe in
  # (Windows-1252 under Wine here), shown in UTF-8.
  "$python" -c 'import sys; b = open(sys.argv[1], "rb").read().replace(b"\r", b"")
try: t = b.decode("utf-8")
except UnicodeDecodeError: t = b.decode("cp1252", "replace")
sys.stdout.write(t)' "$logs/doctor.out"
  [ "$py_status" -eq 0 ] || status=1
fi
cat <<'NOTE'
== What the Windows tests prove (under Wine 8)
Exercised, each against what it must return:
  COM: CoInitializeEx, CoUninitialize, CoCreateInstance(ShellWindows), GetErrorInfo, VariantClear
  Shell: FindWindowSW, IDispatch -> IServiceProvider::QueryService -> IShellBrowser::QueryActiveShellView
         -> IShellView::GetWindow/QueryInterface -> IFolderView2::GetFolder; SHParseDisplayName,
         SHGetPathFromIDListW, SHBindToParent, IShellFolder::GetDisplayNameOf/GetUIObjectOf, StrRetToStrW,
         IExtractIconW::GetIconLocation, SHGetFileInfoW
  Imaging: SHGetImageList (large, extra large, jumbo), IImageList::GetIcon/GetOverlayImage,
           SHCreateItemFromIDList, IShellItemImageFactory::GetImage, GetIconInfo, GetObjectW, GetDC,
           GetDIBits, ReleaseDC, DeleteObject, DestroyIcon
  Windows: RegisterClassExW, CreateWindowExW, DestroyWindow, ShowWindow, IsWindow, IsWindowVisible,
           RedrawWindow, FindWindowW, FindWindowExW, GetClassNameW, GetWindow, SetWindowPos,
           SetLayeredWindowAttributes, GetWindowRect, GetDpiForWindow,
           GetModuleHandleW, RegisterWindowMessageW, SendMessageTimeoutW, PeekMessageW, TranslateMessage,
           DispatchMessageW, DefWindowProcW, PostQuitMessage, GetLastError, FormatMessageW
  Monitors: SetThreadDpiAwarenessContext, GetThreadDpiAwarenessContext, AreDpiAwarenessContextsEqual,
            GetAwarenessFromDpiAwarenessContext, EnumDisplayMonitors, GetMonitorInfoW, GetDpiForMonitor,
            GetSystemMetrics, SystemParametersInfoForDpi, SystemParametersInfoW
  Direct3D 11: D3D11CreateDevice, GetFeatureLevel, CreateTexture2D, GetDesc, GetImmediateContext, CopyResource, Map, Unmap,
               IDXGIDevice/IDXGISurface queries; the pipeline: CreateBuffer (initial data; dynamic vertex and
               constant buffers with Map(WRITE_DISCARD)), ID3D11Buffer::GetDesc, CreateShaderResourceView,
               CreateRenderTargetView, CreateSamplerState, CreateBlendState, CreateRasterizerState,
               CreateVertexShader, CreatePixelShader, CreateInputLayout (per-instance elements; a missing input
               refused), QueryInterface(ID3D11DeviceContext1), IASetInputLayout, IASetVertexBuffers,
               IASetPrimitiveTopology, VSSetShader, PSSetShader, VSSetConstantBuffers, PSSetConstantBuffers,
               PSSetShaderResources, PSSetSamplers, OMSetRenderTargets, OMSetBlendState, RSSetState,
               RSSetViewports, RSSetScissorRects, DrawInstanced, Draw, ClearState (pixels read back and
               compared with the blending, scissor and sampling the test computes), DiscardResource of the
               staging texture between two scene frames
  Direct2D: D2D1CreateDevice, CreateDeviceContext, CreateBitmap, CreateBitmapFromDxgiSurface,
            CreateSolidColorBrush, SetTarget, BeginDraw/EndDraw, Clear, FillRoundedRectangle,
            Push/PopAxisAlignedClip, DrawTextLayout, CopyFromBitmap, Map/Unmap
  DirectWrite: DWriteCreateFactory, CreateTextFormat (with the family fallback), CreateTextLayout,
               GetMetrics, CreateEllipsisTrimmingSign, the format setters and getters
  D3DCompile (d3dcompiler_47): bytecode of a simple vertex/pixel pair, error messages
  The backend's platform facts (what tandril doctor reports): the process's and the worker's DPI
  awareness, the device's feature level, composition (unavailable under Wine, with its reason)
  Python: python.org's Windows CPython loads the cross-built _tandril (import, version, the binding's
          values against this machine's build, the native monitors, tandril doctor and its verdicts,
          doctor --bench naming why each scene cannot run there)
Missing under Wine, tested as the clean failure the backend reports:
  IFolderView2::Items/GetItemPosition/SelectAndPositionItems/Get- and SetCurrentFolderFlags (E_NOTIMPL),
  image-factory pictures (1 x 1 placeholders), SHGetStockIconInfo (no icon), DCompositionCreateDevice (E_NOTIMPL),
  ID3D11DeviceContext1::ClearView (a stub that leaves the target as it was), D3DCompile of our sprite prelude
  (the sprite renderer's preparation fails with the compiler's file:line message)
Only compiled here (real Windows only): the DirectComposition target, visual and surface
  (CreateTargetForHwnd, CreateVisual, CreateSurface, BeginDraw/EndDraw, SetContent, SetRoot, Commit,
  WaitForCommitCompletion), GetViewModeAndIconSize, ShowWindow/RedrawWindow of Explorer's list view,
  IFolderView2 item positions and flags on a real desktop, IEnumIDList::Next, thumbnails, stock icons,
  GetTickCount64, Sleep, ClearView's clearing, VSSetShaderResources, and the sprite renderer's frames.
NOTE
if [ "$status" -ne 0 ]; then
  echo "test-windows: the Windows tests failed (exit $status)" >&2
fi
exit "$status"
