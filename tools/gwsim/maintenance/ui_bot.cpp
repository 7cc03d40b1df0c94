/*
 * Drives another thread's modal dialogs from outside. It enumerates that thread's top-level
 * windows and their children, matches them by window class, control id and title, and acts on them
 * through window messages. All waiting goes through WaitUntil polling a predicate, which
 * WaitDialog, WaitGone, WaitMessageBox and PressOk build on. A caller finds a dialog first, then
 * reads or drives its controls by id through FindItem. Clicks and commands are posted rather than
 * sent, so a dialog they open cannot block the bot, and strings cross the interface as UTF-8 and
 * are widened only at the call.
 */
#include "tools/gwsim/maintenance/ui_bot.h"

#include <commctrl.h>

#include <cstdio>
#include <cwchar>

namespace uibot {
namespace {

// Compares the window's class name case-insensitively. Class names are read into a 64-character
// buffer, and #32770, used below, is the system dialog class.
bool IsClass(HWND h, const wchar_t* name) {
  wchar_t c[64] = {};
  GetClassNameW(h, c, 64);
  return _wcsicmp(c, name) == 0;
}

// A message box: a dialog with the static text 0xFFFF and an OK button. The driver's own dialogs
// have unnamed statics (0xFFFF) too, but no OK button.
bool IsMessageBox(HWND h) {
  return IsClass(h, L"#32770") && GetDlgItem(h, 0xFFFF) != nullptr && GetDlgItem(h, IDOK) != nullptr;
}

// Accumulator passed through the enumeration's LPARAM, because the callback is a plain function
// and cannot capture state.
struct Collect {
  std::vector<HWND> found;
};

// Returns TRUE every time, so enumeration visits all top-level windows of the thread. Only those
// that are both visible and of the dialog class are kept.
BOOL CALLBACK CollectVisibleDialogs(HWND h, LPARAM lp) {
  if (IsWindowVisible(h) && IsClass(h, L"#32770")) reinterpret_cast<Collect*>(lp)->found.push_back(h);
  return TRUE;
}

// A snapshot in enumeration order. Callers take the first match from it, so when several dialogs
// qualify, that order decides which one wins.
std::vector<HWND> VisibleDialogs(DWORD thread) {
  Collect c;
  EnumThreadWindows(thread, CollectVisibleDialogs, reinterpret_cast<LPARAM>(&c));
  return c.found;
}

// found stays nullptr when no child carries the id.
struct FindById {
  int id;
  HWND found;
};

// Returning FALSE stops the enumeration at the first match, so if two controls share an id, the
// first one enumerated is returned. EnumChildWindows walks descendants at every depth, which is
// how controls on tab pages nested inside the dialog are reached.
BOOL CALLBACK MatchId(HWND h, LPARAM lp) {
  auto* f = reinterpret_cast<FindById*>(lp);
  if (GetDlgCtrlID(h) == f->id) {
    f->found = h;
    return FALSE;
  }
  return TRUE;
}

struct IconSearch {
  HICON icon;
};

// Takes the first visible Static child whose style type is SS_ICON and that actually has an icon
// set, and stops there.
BOOL CALLBACK FindIcon(HWND h, LPARAM lp) {
  if (IsClass(h, L"Static") && IsWindowVisible(h) &&
      (GetWindowLongW(h, GWL_STYLE) & SS_TYPEMASK) == SS_ICON) {
    const HICON icon = reinterpret_cast<HICON>(SendMessageW(h, STM_GETICON, 0, 0));
    if (icon != nullptr) {
      reinterpret_cast<IconSearch*>(lp)->icon = icon;
      return FALSE;
    }
  }
  return TRUE;
}

// Adds one to the int that lp points to for each visible Button-class child, so the caller must
// start it at zero; MessageBoxSeen::buttons does.
BOOL CALLBACK CountButtons(HWND h, LPARAM lp) {
  if (IsClass(h, L"Button") && IsWindowVisible(h)) ++*reinterpret_cast<int*>(lp);
  return TRUE;
}

// Identifies the box's icon by handle equality with the shared system icons that LoadIconW returns
// for a null instance. A box without an icon gives kNone, and an icon equal to none of the four
// gives kOther.
Icon IconOf(HWND box) {
  IconSearch search{nullptr};
  EnumChildWindows(box, FindIcon, reinterpret_cast<LPARAM>(&search));
  if (search.icon == nullptr) return Icon::kNone;
  const struct {
    LPCWSTR id;
    Icon icon;
  } kIcons[] = {{IDI_INFORMATION, Icon::kInformation},
                {IDI_ERROR, Icon::kError},
                {IDI_WARNING, Icon::kWarning},
                {IDI_QUESTION, Icon::kQuestion}};
  for (const auto& k : kIcons) {
    if (LoadIconW(nullptr, k.id) == search.icon) return k.icon;
  }
  return Icon::kOther;
}

// Posts a press and a release at client coordinates without moving the real cursor. MAKELPARAM
// puts x in the low word and y in the high word.
void PostClick(HWND window, int x, int y) {
  const LPARAM at = MAKELPARAM(x, y);
  PostMessageW(window, WM_LBUTTONDOWN, MK_LBUTTON, at);
  PostMessageW(window, WM_LBUTTONUP, 0, at);
}

}  // namespace

// The first call counts the terminating null because the length is -1, so the string gets n-1
// characters and the second call writes n bytes, the null landing in the string's own terminator
// slot. For example, L"abc" gives n=4 and a 3-byte result. A failed conversion (n=0) gives an
// empty result, and input stops at an embedded null.
std::string Utf8(const std::wstring& wide) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string s(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, s.data(), n, nullptr, nullptr);
  return s;
}

// Same sizing as Utf8 in the other direction: n includes the terminating null, so the result holds
// n-1 wide characters.
std::wstring Wide(const std::string& utf8) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, nullptr, 0);
  std::wstring w(n > 0 ? n - 1 : 0, L'\0');
  if (n > 1) MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, w.data(), n);
  return w;
}

// Elapsed time comes from unsigned subtraction, so it stays correct across the tick counter's
// wrap-around. done is tried once more after the deadline, so a condition met during the last
// sleep is still reported. A timeout of 0 skips the loop and still evaluates done exactly once.
bool WaitUntil(const std::function<bool()>& done, DWORD timeout_ms) {
  for (DWORD t0 = GetTickCount(); GetTickCount() - t0 < timeout_ms; Sleep(20)) {
    if (done()) return true;
  }
  return done();
}

std::string Title(HWND window) {
  // Reads the title without a message, so that a busy dialog thread does not hold the bot up.
  wchar_t text[512] = {};
  InternalGetWindowText(window, text, 512);
  return Utf8(text);
}

// compare(0, size, prefix) looks only at the title's first size characters, so a title shorter
// than the prefix never matches. Message boxes are skipped so that one sharing the prefix is not
// taken for the dialog.
HWND FindDialog(DWORD thread, const std::string& title_prefix) {
  for (HWND h : VisibleDialogs(thread)) {
    if (!IsMessageBox(h) && Title(h).compare(0, title_prefix.size(), title_prefix) == 0) return h;
  }
  return nullptr;
}

// found is assigned inside the predicate by reference, so the handle from the successful poll is
// returned; after a timeout it holds the nullptr of the final failed try.
HWND WaitDialog(DWORD thread, const std::string& title_prefix, DWORD timeout_ms) {
  HWND found = nullptr;
  WaitUntil([&] { return (found = FindDialog(thread, title_prefix)) != nullptr; }, timeout_ms);
  return found;
}

// A hidden window counts as gone as well as a destroyed one, and a handle that is already invalid
// counts as gone at once.
bool WaitGone(HWND window, DWORD timeout_ms) {
  return WaitUntil([&] { return !IsWindow(window) || !IsWindowVisible(window); }, timeout_ms);
}

// Takes the first visible message box in enumeration order and fills every field from it. The text
// comes from the 0xFFFF static that IsMessageBox required to exist. seen stays empty if no box
// shows up before the timeout.
std::optional<MessageBoxSeen> WaitMessageBox(DWORD thread, DWORD timeout_ms) {
  std::optional<MessageBoxSeen> seen;
  WaitUntil(
      [&] {
        for (HWND h : VisibleDialogs(thread)) {
          if (!IsMessageBox(h)) continue;
          MessageBoxSeen box;
          box.hwnd = h;
          box.caption = Title(h);
          box.text = Text(GetDlgItem(h, 0xFFFF));
          box.icon = IconOf(h);
          EnumChildWindows(h, CountButtons, reinterpret_cast<LPARAM>(&box.buttons));
          seen = box;
          return true;
        }
        return false;
      },
      timeout_ms);
  return seen;
}

bool PressOk(const MessageBoxSeen& box) {
  // Posts the WM_COMMAND that a click on OK would produce, with the button's handle as lParam. The
  // post returns at once, and WaitGone, with its 5 s default, then reports whether the box
  // actually closed.
  PostMessageW(box.hwnd, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
               reinterpret_cast<LPARAM>(GetDlgItem(box.hwnd, IDOK)));
  return WaitGone(box.hwnd);
}

// Searches all descendants, unlike GetDlgItem, which looks only at direct children.
HWND FindItem(HWND dialog, int id) {
  FindById f{id, nullptr};
  EnumChildWindows(dialog, MatchId, reinterpret_cast<LPARAM>(&f));
  return f.found;
}

std::string Text(HWND control) {
  wchar_t text[1024] = {};
  // Text longer than 1023 characters is cut off.
  GetWindowTextW(control, text, 1024);
  return Utf8(text);
}

std::string ItemText(HWND dialog, int id) { return Text(FindItem(dialog, id)); }

void SetItemText(HWND dialog, int id, const std::string& text) {
  SetWindowTextW(FindItem(dialog, id), Wide(text).c_str());
}

bool IsEnabled(HWND dialog, int id) {
  HWND control = FindItem(dialog, id);
  return control != nullptr && IsWindowEnabled(control);
}

// true means only that the click was queued, not that it was handled. The enabled check refuses a
// click that a user could not make either.
bool Click(HWND dialog, int id) {
  HWND button = FindItem(dialog, id);
  if (button == nullptr || !IsWindowEnabled(button)) return false;
  PostMessageW(button, BM_CLICK, 0, 0);
  return true;
}

void CloseBox(HWND dialog) { PostMessageW(dialog, WM_SYSCOMMAND, SC_CLOSE, 0); }

// IDCANCEL is sent with no control handle, the same command the dialog manager produces for the
// Escape key.
void Escape(HWND dialog) { PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0); }

HWND FocusOf(DWORD thread) {
  GUITHREADINFO info = {};
  info.cbSize = sizeof info;
  GetGUIThreadInfo(thread, &info);
  // info starts zeroed, so hwndFocus is nullptr when the call fails or the thread has no focus.
  return info.hwndFocus;
}

void SetIpAddress(HWND control, BYTE a, BYTE b, BYTE c, BYTE d) {
  // MAKEIPADDRESS takes the fields in dotted order, a being the first.
  SendMessageW(control, IPM_SETADDRESS, 0, MAKEIPADDRESS(a, b, c, d));
}

int RowCount(HWND list) { return static_cast<int>(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0)); }

std::string Cell(HWND list, int row, int column) {
  wchar_t text[256] = {};
  LVITEMW item = {};
  item.iSubItem = column;
  item.pszText = text;
  item.cchTextMax = 256;
  // Copies at most 255 characters plus the null. row goes in wParam as the item index, and column
  // is the subitem, 0 being the item's label.
  SendMessageW(list, LVM_GETITEMTEXTW, row, reinterpret_cast<LPARAM>(&item));
  return Utf8(text);
}

int SelectedRow(HWND list) {
  // Searching from -1 starts before the first item, so this is the lowest-index selected row, or
  // -1 when none is selected.
  return static_cast<int>(SendMessageW(list, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED));
}

// For a row, LVM_GETITEMRECT reads the kind of rectangle wanted from r.left on input, so
// LVIR_BOUNDS is stored there before the call. The click lands 10 pixels in from the row's left
// edge at its vertical middle; a row from top 40 to bottom 57 is clicked at y 48. Row -1 clicks 3
// pixels above the bottom of the client area.
void ClickRow(HWND list, int row) {
  RECT r = {};
  if (row >= 0) {
    r.left = LVIR_BOUNDS;
    SendMessageW(list, LVM_GETITEMRECT, row, reinterpret_cast<LPARAM>(&r));
    PostClick(list, r.left + 10, (r.top + r.bottom) / 2);
    return;
  }
  RECT client;
  GetClientRect(list, &client);
  PostClick(list, client.left + 10, client.bottom - 3);
}

// Clicks the middle of the tab's rectangle instead of setting the selection by message, so the
// control runs its own click handling and sends the notification a user's click would.
void SelectTab(HWND tab, int index) {
  RECT r = {};
  SendMessageW(tab, TCM_GETITEMRECT, index, reinterpret_cast<LPARAM>(&r));
  PostClick(tab, (r.left + r.right) / 2, (r.top + r.bottom) / 2);
}

int ComboSelection(HWND combo) { return static_cast<int>(SendMessageW(combo, CB_GETCURSEL, 0, 0)); }

// Forces a full repaint of the window, its frame and its children, then sleeps 300 ms so the
// dialog's own thread can finish painting. The copy then takes whatever the screen shows in the
// window's rectangle, so anything lying over the window ends up in the image.
bool SaveWindowBitmap(HWND window, const std::string& path) {
  RedrawWindow(window, nullptr, nullptr,
               RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW | RDW_FRAME);
  Sleep(300);
  RECT r;
  GetWindowRect(window, &r);
  const int width = r.right - r.left;
  const int height = r.bottom - r.top;
  if (width <= 0 || height <= 0) return false;
  HDC screen = GetDC(nullptr);
  HDC memory = CreateCompatibleDC(screen);
  HBITMAP bitmap = CreateCompatibleBitmap(screen, width, height);
  HGDIOBJ old = SelectObject(memory, bitmap);
  BitBlt(memory, 0, 0, width, height, screen, r.left, r.top, SRCCOPY);
  SelectObject(memory, old);

  BITMAPINFOHEADER info = {};
  info.biSize = sizeof info;
  info.biWidth = width;
  info.biHeight = height;  // bottom-up, as a BMP file stores it
  info.biPlanes = 1;
  info.biBitCount = 24;
  info.biCompression = BI_RGB;
  // Each 24-bit row is padded to a multiple of 4 bytes. For example, width 101 needs 303 bytes,
  // rounded up to 304.
  const DWORD stride = ((width * 3) + 3) & ~3u;
  std::vector<BYTE> pixels(stride * height);
  // Converts the screen-format bitmap into the 24-bit bottom-up layout that info describes. The
  // bitmap was deselected from memory first, since GetDIBits needs it not selected into a DC.
  GetDIBits(memory, bitmap, 0, height, pixels.data(), reinterpret_cast<BITMAPINFO*>(&info), DIB_RGB_COLORS);
  DeleteObject(bitmap);
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);

  BITMAPFILEHEADER file = {};
  file.bfType = 0x4D42;
  // Pixel data follows the two headers directly, because 24-bit BI_RGB has no colour table.
  file.bfOffBits = sizeof file + sizeof info;
  file.bfSize = file.bfOffBits + static_cast<DWORD>(pixels.size());
  FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) return false;
  const bool ok = std::fwrite(&file, sizeof file, 1, out) == 1 &&
                  std::fwrite(&info, sizeof info, 1, out) == 1 &&
                  std::fwrite(pixels.data(), pixels.size(), 1, out) == 1;
  // fclose is called even after a failed write, and the result is false if any write or the close
  // failed.
  return std::fclose(out) == 0 && ok;
}

}  // namespace uibot
