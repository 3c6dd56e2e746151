#pragma once
// The Shell objects the desktop backend talks to, as interfaces that keep the
// platform's names and calling shape: every method returns an HRESULT and
// hands its results back through out-parameters.
//
// A counted interface reference is a std::shared_ptr (Com<T>): copying adds a
// reference, reset() releases it. Item identifier lists are owned through
// std::unique_ptr; destroying one frees it as CoTaskMemFree would.

#include <memory>
#include <string>

#include "platform/win_types.hpp"

namespace tdr::platform {

template <class T>
using Com = std::shared_ptr<T>;

// One child item identifier list of the desktop folder. Opaque: only the
// platform that made it can read it.
class ITEMIDLIST {
 public:
  virtual ~ITEMIDLIST() = default;
};
using PIDL = std::unique_ptr<ITEMIDLIST>;

// A display name as the folder returns it, to be turned into text by
// StrRetToStrW.
struct STRRET {
  std::u16string wide;  // the STRRET_WSTR form; may hold a NUL before its end
};

// A VARIANT of the two kinds FindWindowSW takes: empty, or VT_I4.
struct VARIANT {
  enum class Type { Empty, I4 } vt = Type::Empty;
  std::int32_t lVal = 0;
};

enum class CLSID { ShellWindows };
enum class SID { STopLevelBrowser };

class IEnumIDList {
 public:
  virtual ~IEnumIDList() = default;
  // S_OK with *fetched == celt, or S_FALSE with fewer at the end.
  virtual HRESULT Next(ULONG celt, PIDL* rgelt, ULONG* fetched) = 0;
};

class IExtractIconW;  // platform/imaging.hpp

class IShellFolder {
 public:
  virtual ~IShellFolder() = default;
  // S_OK when this object's failures leave their description in the
  // thread's error information (ISupportErrorInfo for this interface),
  // S_FALSE when what is there may be another call's.
  virtual HRESULT InterfaceSupportsErrorInfo() = 0;
  virtual HRESULT GetDisplayNameOf(const ITEMIDLIST* pidl, DWORD uFlags, STRRET* name) = 0;
  // The icon extractor of the items in apidl (children of this folder).
  virtual HRESULT GetUIObjectOf(HWND hwndOwner, UINT cidl, const ITEMIDLIST* const* apidl, UINT* rgfReserved,
                                Com<IExtractIconW>* out) = 0;
};

class IFolderView2 {
 public:
  virtual ~IFolderView2() = default;
  // S_OK when this object's failures leave their description in the
  // thread's error information (ISupportErrorInfo for this interface),
  // S_FALSE when what is there may be another call's.
  virtual HRESULT InterfaceSupportsErrorInfo() = 0;
  virtual HRESULT GetCurrentFolderFlags(DWORD* flags) = 0;
  virtual HRESULT SetCurrentFolderFlags(DWORD mask, DWORD flags) = 0;
  virtual HRESULT GetFolder(Com<IShellFolder>* folder) = 0;
  virtual HRESULT Items(UINT uFlags, Com<IEnumIDList>* items) = 0;
  virtual HRESULT GetItemPosition(const ITEMIDLIST* pidl, POINT* pt) = 0;
  virtual HRESULT SelectAndPositionItems(UINT cidl, const ITEMIDLIST* const* apidl, const POINT* apt,
                                         DWORD dwFlags) = 0;
  virtual HRESULT GetViewModeAndIconSize(int* viewMode, int* imageSize) = 0;
};

class IShellView {
 public:
  virtual ~IShellView() = default;
  // S_OK when this object's failures leave their description in the
  // thread's error information (ISupportErrorInfo for this interface),
  // S_FALSE when what is there may be another call's.
  virtual HRESULT InterfaceSupportsErrorInfo() = 0;
  virtual HRESULT GetWindow(HWND* hwnd) = 0;
  virtual HRESULT QueryInterface(Com<IFolderView2>* out) = 0;
};

class IShellBrowser {
 public:
  virtual ~IShellBrowser() = default;
  // S_OK when this object's failures leave their description in the
  // thread's error information (ISupportErrorInfo for this interface),
  // S_FALSE when what is there may be another call's.
  virtual HRESULT InterfaceSupportsErrorInfo() = 0;
  virtual HRESULT QueryActiveShellView(Com<IShellView>* view) = 0;
};

class IServiceProvider {
 public:
  virtual ~IServiceProvider() = default;
  // S_OK when this object's failures leave their description in the
  // thread's error information (ISupportErrorInfo for this interface),
  // S_FALSE when what is there may be another call's.
  virtual HRESULT InterfaceSupportsErrorInfo() = 0;
  virtual HRESULT QueryService(SID service, Com<IShellBrowser>* out) = 0;
};

class IDispatch {
 public:
  virtual ~IDispatch() = default;
  // S_OK when this object's failures leave their description in the
  // thread's error information (ISupportErrorInfo for this interface),
  // S_FALSE when what is there may be another call's.
  virtual HRESULT InterfaceSupportsErrorInfo() = 0;
  virtual HRESULT QueryInterface(Com<IServiceProvider>* out) = 0;
};

class IShellWindows {
 public:
  virtual ~IShellWindows() = default;
  // S_OK when this object's failures leave their description in the
  // thread's error information (ISupportErrorInfo for this interface),
  // S_FALSE when what is there may be another call's.
  virtual HRESULT InterfaceSupportsErrorInfo() = 0;
  virtual HRESULT FindWindowSW(const VARIANT* pvarLoc, const VARIANT* pvarLocRoot, int swClass, std::int32_t* phwnd,
                               int swfwOptions, Com<IDispatch>* ppdispOut) = 0;
};

}  // namespace tdr::platform
