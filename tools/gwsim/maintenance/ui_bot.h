// Driving the driver's dialogs from a second thread the way a user does: find the window, read
// it, click, type. The dialogs run modally on another thread of the same process; everything here
// posts or sends window messages to it and never waits on it without a time-out.
#pragma once
#include <windows.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace uibot {

std::string Utf8(const std::wstring& wide);
std::wstring Wide(const std::string& utf8);

// Polls `done` every 20 ms; false after timeout_ms.
bool WaitUntil(const std::function<bool()>& done, DWORD timeout_ms);

// A visible dialog of `thread` whose title starts with `title_prefix` and that is not a message box.
HWND FindDialog(DWORD thread, const std::string& title_prefix);
HWND WaitDialog(DWORD thread, const std::string& title_prefix, DWORD timeout_ms = 10000);
// Waits until the window is gone (destroyed or hidden).
bool WaitGone(HWND window, DWORD timeout_ms = 5000);
std::string Title(HWND window);

enum class Icon { kNone, kInformation, kError, kWarning, kQuestion, kOther };
struct MessageBoxSeen {
  HWND hwnd = nullptr;
  std::string caption;
  std::string text;
  Icon icon = Icon::kNone;
  int buttons = 0;  // push buttons shown
};
// A visible message box of `thread`.
std::optional<MessageBoxSeen> WaitMessageBox(DWORD thread, DWORD timeout_ms = 5000);
// Presses the box's OK button and waits for it to go.
bool PressOk(const MessageBoxSeen& box);

// A control anywhere inside the dialog, pages of tab controls included.
HWND FindItem(HWND dialog, int id);
std::string Text(HWND control);
std::string ItemText(HWND dialog, int id);
void SetItemText(HWND dialog, int id, const std::string& text);
bool IsEnabled(HWND dialog, int id);
// Clicks an enabled button (posted, so that a dialog it opens does not block the caller);
// false when the button is missing or disabled.
bool Click(HWND dialog, int id);
// The close box and the Escape key.
void CloseBox(HWND dialog);
void Escape(HWND dialog);
// The control that has the keyboard focus on `thread`.
HWND FocusOf(DWORD thread);

// IP address control.
void SetIpAddress(HWND control, BYTE a, BYTE b, BYTE c, BYTE d);

// List view.
int RowCount(HWND list);
std::string Cell(HWND list, int row, int column);
int SelectedRow(HWND list);
// A left click on a row, or with row -1 on the empty area below the rows.
void ClickRow(HWND list, int row);

// Tab control: selects a tab as a click on it would, with the selection-change notification.
void SelectTab(HWND tab, int index);

// Combo box: the selected index, -1 for none.
int ComboSelection(HWND combo);

// Paints the window and copies it from the screen into a 24-bit BMP file.
bool SaveWindowBitmap(HWND window, const std::string& path);

}  // namespace uibot
