/*
 * A small Win32 dialog layer. CDialog creates modal or child dialogs from templates found by
 * FindUiResource in the driver module, and Proc binds each window to its object and routes
 * messages through Dispatch to virtual handlers. CDataExchange moves values between controls and
 * fields in one direction per pass; the first refused value shows a message box, puts focus on its
 * control and skips every later field. CTabPages keeps child pages inside a tab control, sized to
 * its client area and shown one at a time.
 */
#include "runtime/dialog_layer.h"

#include <cwctype>
#include <mutex>

#include "runtime/app.h"
#include "runtime/message_box.h"
#include "runtime/text.h"
#include "resources/string_ids.h"

namespace {

std::wstring WindowTextW(HWND hwnd) {
  const int length = GetWindowTextLengthW(hwnd);
  // One more character for the NUL GetWindowTextW writes.
  std::wstring text(length > 0 ? length + 1 : 1, L'\0');
  const int copied = GetWindowTextW(hwnd, text.data(), static_cast<int>(text.size()));
  // Drops the NUL; a failed or empty read yields an empty string.
  text.resize(copied > 0 ? copied : 0);
  return text;
}

// A whole number as the user typed it: optional blanks around decimal digits, nothing else.
bool ParseUnsigned(const std::wstring& text, unsigned long long& value) {
  // " 42 " gives 42; "4 2", "", "-1" and "4294967296" are refused.
  size_t pos = 0;
  while (pos < text.size() && iswspace(text[pos])) ++pos;
  const size_t first_digit = pos;
  value = 0;
  while (pos < text.size() && text[pos] >= L'0' && text[pos] <= L'9') {
    value = value * 10 + static_cast<unsigned>(text[pos] - L'0');
    // Checked after each digit, so the value never exceeds UINT_MAX before the next multiply and
    // cannot overflow the 64-bit accumulator.
    if (value > UINT_MAX) return false;
    ++pos;
  }
  if (pos == first_digit) return false;
  while (pos < text.size() && iswspace(text[pos])) ++pos;
  return pos == text.size();
}

}  // namespace

void EnsureCommonControls() {
  static std::once_flag once;
  // Registers the control classes once, even when the first dialogs open on several threads at
  // once.
  std::call_once(once, [] {
    INITCOMMONCONTROLSEX icc = {
        sizeof icc, ICC_STANDARD_CLASSES | ICC_LISTVIEW_CLASSES | ICC_TAB_CLASSES | ICC_INTERNET_CLASSES};
    InitCommonControlsEx(&icc);
  });
}

CDataExchange::CDataExchange(HWND dialog, bool save, PromptStyle prompt)
    : dialog_(dialog), save_(save), prompt_(prompt) {}

void CDataExchange::Fail(int id, const std::string& message_utf8) {
  failed_ = true;
  // The box is owned by the top-level window, so it stays modal over the whole dialog rather than
  // over a child page.
  ShowMessageText(message_utf8.c_str(), prompt_.caption, prompt_.icon, GetAncestor(dialog_, GA_ROOT));
  HWND control = GetDlgItem(dialog_, id);
  if (control != nullptr) {
    SetFocus(control);
    // Selects the whole text so the user can type over the refused value.
    SendMessageW(control, EM_SETSEL, 0, -1);
  }
}

void CDataExchange::Text(int id, std::string& value, size_t max_chars) {
  if (failed_) return;
  HWND control = GetDlgItem(dialog_, id);
  if (!save_) {
    // A max_chars of 0 means no limit, both for the edit control and on saving.
    if (max_chars > 0) SendMessageW(control, EM_LIMITTEXT, max_chars, 0);
    SetWindowTextW(control, Utf8ToWide(value).c_str());
    return;
  }
  const std::wstring text = WindowTextW(control);
  if (max_chars > 0 && text.size() > max_chars) {
    // The message names the limit, e.g. 32 for a field of max_chars 32.
    Fail(id, FormatUiText(IDS_TEXT_TOO_LONG, static_cast<unsigned>(max_chars)));
    return;
  }
  value = WideToUtf8(text);
}

void CDataExchange::Unsigned(int id, unsigned& value, unsigned min, unsigned max) {
  if (failed_) return;
  HWND control = GetDlgItem(dialog_, id);
  if (!save_) {
    SetWindowTextW(control, std::to_wstring(value).c_str());
    return;
  }
  unsigned long long typed = 0;
  // The range is inclusive: with min 1 and max 126, "126" passes and "127" fails with a message
  // naming 1 and 126.
  if (!ParseUnsigned(WindowTextW(control), typed) || typed < min || typed > max) {
    Fail(id, FormatUiText(IDS_NOT_IN_RANGE, min, max));
    return;
  }
  value = static_cast<unsigned>(typed);
}

void CDataExchange::ComboIndex(int id, int& index) {
  if (failed_) return;
  HWND control = GetDlgItem(dialog_, id);
  if (save_) {
    // CB_GETCURSEL gives -1 when nothing is selected.
    index = static_cast<int>(SendMessageW(control, CB_GETCURSEL, 0, 0));
  } else {
    SendMessageW(control, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
  }
}

void CDataExchange::Check(int id, int& value) {
  if (failed_) return;
  HWND control = GetDlgItem(dialog_, id);
  if (save_) {
    // Only a full check reads as 1; an indeterminate state reads as 0.
    value = SendMessageW(control, BM_GETCHECK, 0, 0) == BST_CHECKED ? 1 : 0;
  } else {
    // Only the value 1 checks the box; any other value clears it.
    SendMessageW(control, BM_SETCHECK, value == 1 ? BST_CHECKED : BST_UNCHECKED, 0);
  }
}

CDialog::CDialog(UINT template_id) : template_id_(template_id) {}

CDialog::~CDialog() {
  // A child page goes with its parent; one whose parent outlives it is taken down here.
  if (!modal_ && hwnd_ != nullptr && IsWindow(hwnd_)) DestroyWindow(hwnd_);
}

INT_PTR CDialog::DoModal(HWND owner) {
  EnsureCommonControls();
  modal_ = true;
  // Without an owner the active window is used; the box is then owned by its top-level window.
  if (owner == nullptr) owner = GetActiveWindow();
  if (owner != nullptr) owner = GetAncestor(owner, GA_ROOT);
  const auto* form = static_cast<const DLGTEMPLATE*>(FindUiResource(RT_DIALOG, template_id_));
  const INT_PTR result = form != nullptr ? DialogBoxIndirectParamW(DriverModule(), form, owner, Proc,
                                                                   reinterpret_cast<LPARAM>(this))
                                         : -1;
  // The window is gone once the modal loop returns.
  hwnd_ = nullptr;
  return result;
}

bool CDialog::CreateChild(HWND parent) {
  EnsureCommonControls();
  modal_ = false;
  const auto* form = static_cast<const DLGTEMPLATE*>(FindUiResource(RT_DIALOG, template_id_));
  // hwnd_ is set in WM_INITDIALOG, during this call, so a true result means the page already has
  // its window.
  return form != nullptr && CreateDialogIndirectParamW(DriverModule(), form, parent, Proc,
                                                       reinterpret_cast<LPARAM>(this)) != nullptr;
}

std::string CDialog::ItemText(int id) const { return WideToUtf8(WindowTextW(Item(id))); }

void CDialog::SetItemText(int id, const std::string& text_utf8) const {
  SetWindowTextW(Item(id), Utf8ToWide(text_utf8).c_str());
}

void CDialog::SetTitle(const std::string& text_utf8) const {
  SetWindowTextW(hwnd_, Utf8ToWide(text_utf8).c_str());
}

bool CDialog::UpdateData(bool save) {
  CDataExchange dx(hwnd_, save, prompt_);
  DoDataExchange(dx);
  // True only when no field was refused.
  return !dx.failed();
}

void CDialog::EndDialog(INT_PTR result) {
  // A child page has no modal loop to end, so the call does nothing there.
  if (modal_ && hwnd_ != nullptr) ::EndDialog(hwnd_, result);
}

BOOL CDialog::OnInitDialog() {
  UpdateData(false);
  return TRUE;
}

void CDialog::OnOK() {
  // A refused field keeps the dialog open with focus on that field.
  if (modal_ && UpdateData(true)) EndDialog(IDOK);
}

void CDialog::OnCancel() {
  if (modal_) EndDialog(IDCANCEL);
}

INT_PTR CALLBACK CDialog::Proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_INITDIALOG) {
    auto* self = reinterpret_cast<CDialog*>(lparam);
    // The object passed as the create call's parameter is stored with the window so every later
    // message finds it.
    SetWindowLongPtrW(hwnd, DWLP_USER, lparam);
    self->hwnd_ = hwnd;
    return self->OnInitDialog();
  }
  auto* self = reinterpret_cast<CDialog*>(GetWindowLongPtrW(hwnd, DWLP_USER));
  // Messages that arrive before WM_INITDIALOG find no object and get the default handling.
  if (self == nullptr) return FALSE;
  if (message == WM_NCDESTROY) {
    // WM_NCDESTROY is the window's last message: unbinding here stops stray dispatches and keeps
    // the destructor from destroying the window twice.
    SetWindowLongPtrW(hwnd, DWLP_USER, 0);
    self->hwnd_ = nullptr;
    return FALSE;
  }
  return self->Dispatch(message, wparam, lparam);
}

INT_PTR CDialog::Dispatch(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_COMMAND: {
      const int id = LOWORD(wparam);
      // OnCommand comes first so a subclass can take IDOK or IDCANCEL itself.
      if (OnCommand(id, HIWORD(wparam), reinterpret_cast<HWND>(lparam))) return TRUE;
      if (id == IDOK) {
        OnOK();
        return TRUE;
      }
      if (id == IDCANCEL) {
        OnCancel();
        return TRUE;
      }
      return FALSE;
    }
    case WM_NOTIFY: {
      LRESULT result = 0;
      if (!OnNotify(*reinterpret_cast<const NMHDR*>(lparam), result)) return FALSE;
      // A dialog procedure returns only whether it handled the message; a notification's own
      // result travels in DWLP_MSGRESULT.
      SetWindowLongPtrW(hwnd_, DWLP_MSGRESULT, result);
      return TRUE;
    }
    case WM_TIMER:
      OnTimer(wparam);
      return TRUE;
    case WM_SHOWWINDOW:
      OnShowWindow(wparam != 0);
      // FALSE lets the default processing still show or hide the window.
      return FALSE;
    case WM_CLOSE:
      return OnClose() ? TRUE : FALSE;
    default:
      return OnMessage(message, wparam, lparam) ? TRUE : FALSE;
  }
}

void CTabPages::InsertTab(unsigned title_id) {
  std::wstring title = Utf8ToWide(LoadUiText(title_id));
  TCITEMW item = {};
  item.mask = TCIF_TEXT;
  item.pszText = title.data();
  // The new tab goes after the existing ones.
  const int count = static_cast<int>(SendMessageW(tab_, TCM_GETITEMCOUNT, 0, 0));
  SendMessageW(tab_, TCM_INSERTITEMW, count, reinterpret_cast<LPARAM>(&item));
}

bool CTabPages::AddPage(CDialog& page) {
  if (!page.CreateChild(tab_)) return false;
  // Pages are kept in the order added, which is the index order Show uses.
  pages_.push_back(&page);
  return true;
}

void CTabPages::Layout() {
  RECT rect;
  GetClientRect(tab_, &rect);
  rect.left += 1;
  // Leaves 20 pixels for the tab strip: a 300 by 200 client area puts each page at (1, 20), 297 by
  // 160.
  rect.top += 20;
  rect.right -= 2;
  rect.bottom -= 20;
  for (CDialog* page : pages_) {
    MoveWindow(page->hwnd(), rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top, TRUE);
  }
}

void CTabPages::Show(int index) {
  for (size_t i = 0; i < pages_.size(); ++i) {
    // An index outside the pages hides every page.
    ShowWindow(pages_[i]->hwnd(), static_cast<int>(i) == index ? SW_SHOW : SW_HIDE);
  }
}

void CTabPages::Select(int index) {
  Show(index);
  // TCM_SETCURSEL sends no selection-change notification, so the page is shown explicitly first.
  SendMessageW(tab_, TCM_SETCURSEL, static_cast<WPARAM>(index), 0);
}

void CTabPages::OnSelectionChange() {
  const int index = static_cast<int>(SendMessageW(tab_, TCM_GETCURSEL, 0, 0));
  // -1 (no selection) and tabs without a page are ignored.
  if (index >= 0 && index < static_cast<int>(pages_.size())) Show(index);
}
