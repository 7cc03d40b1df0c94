// A small dialog layer over the Win32 dialog manager: modal dialogs and child pages built from the
// driver's own dialog templates, data exchange between a dialog's members and its controls with
// validation, and pages shown inside a tab control. Everything runs on the thread that created
// the dialog; timers, notifications and datagram readiness arrive there as window messages.
#pragma once
#include <windows.h>
#include <commctrl.h>

#include <climits>
#include <string>
#include <vector>

// The common controls the templates use: list view, tab control, IP address control.
void EnsureCommonControls();

// How data exchange tells the user about a value it refuses.
struct PromptStyle {
  unsigned caption = 0;  // string id; 0: the driver's module name
  unsigned icon = MB_ICONEXCLAMATION;
};

// One pass of data exchange: loading copies members into controls, saving copies controls into
// members and validates them. The first refused value stops the pass: the user is told why, the
// control gets the focus, and every later exchange of the pass is skipped.
class CDataExchange {
 public:
  CDataExchange(HWND dialog, bool save, PromptStyle prompt);

  bool saving() const { return save_; }
  bool failed() const { return failed_; }

  // Text of a control. max_chars > 0 limits an edit box to that many characters when loading and
  // refuses a longer text when saving.
  void Text(int id, std::string& value, size_t max_chars = 0);
  // A whole number in [min, max], shown in decimal. Saving refuses anything else and names the range.
  void Unsigned(int id, unsigned& value, unsigned min = 0, unsigned max = UINT_MAX);
  // Selected index of a combo box; -1 for no selection.
  void ComboIndex(int id, int& index);
  // State of a check box: 0 cleared, 1 checked.
  void Check(int id, int& value);

 private:
  void Fail(int id, const std::string& message_utf8);

  HWND dialog_;
  bool save_;
  PromptStyle prompt_;
  bool failed_ = false;
};

// A dialog from a template of the driver's resources, in the user's language (runtime/text.h). Run it modally
// with DoModal, or create it as a child page of another window with CreateChild. Derived classes override the
// handlers they need; the defaults are those of the dialog manager.
class CDialog {
 public:
  explicit CDialog(UINT template_id);
  virtual ~CDialog();
  CDialog(const CDialog&) = delete;
  CDialog& operator=(const CDialog&) = delete;

  // Runs the dialog modally; the result given to EndDialog, or -1 when it cannot be created.
  // Without an owner the active window of the thread owns it.
  INT_PTR DoModal(HWND owner = nullptr);
  // Creates the dialog as a hidden child of `parent`; false when it cannot be created.
  bool CreateChild(HWND parent);

  HWND hwnd() const { return hwnd_; }
  HWND Item(int id) const { return GetDlgItem(hwnd_, id); }
  void EnableItem(int id, bool enable) const { EnableWindow(Item(id), enable ? TRUE : FALSE); }
  std::string ItemText(int id) const;
  void SetItemText(int id, const std::string& text_utf8) const;
  void SetTitle(const std::string& text_utf8) const;

  // Loads (false) or saves and validates (true) the members through DoDataExchange.
  // False when a value was refused.
  bool UpdateData(bool save);
  void EndDialog(INT_PTR result);

 protected:
  // Default: load the members into the controls; TRUE lets the dialog manager set the focus.
  virtual BOOL OnInitDialog();
  virtual void DoDataExchange(CDataExchange& dx) {}
  // True when the command was handled; otherwise IDOK and IDCANCEL run OnOK and OnCancel.
  virtual bool OnCommand(int id, int code, HWND control) { return false; }
  virtual bool OnNotify(const NMHDR& header, LRESULT& result) { return false; }
  virtual void OnTimer(UINT_PTR id) {}
  virtual void OnShowWindow(bool show) {}
  // The close box. False lets the dialog manager turn it into IDCANCEL.
  virtual bool OnClose() { return false; }
  // Modal dialogs: save the members and end with IDOK; child pages ignore it.
  virtual void OnOK();
  // Modal dialogs: end with IDCANCEL; child pages ignore it.
  virtual void OnCancel();
  // Any other message, before the dialog manager sees it; true when handled.
  virtual bool OnMessage(UINT message, WPARAM wparam, LPARAM lparam) { return false; }

  void SetPromptStyle(PromptStyle prompt) { prompt_ = prompt; }

 private:
  static INT_PTR CALLBACK Proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  INT_PTR Dispatch(UINT message, WPARAM wparam, LPARAM lparam);

  UINT template_id_;
  HWND hwnd_ = nullptr;
  bool modal_ = false;
  PromptStyle prompt_;
};

// Child pages inside a tab control, one per tab, laid over the tab control's client area less
// the tab strip (left + 1, top + 20, right - 2, bottom - 20).
class CTabPages {
 public:
  void Attach(HWND tab) { tab_ = tab; }
  // Appends a tab with this title (a string id of the driver's string table).
  void InsertTab(unsigned title_id);
  // Creates `page` as a hidden child of the tab control; the next page belongs to the next tab.
  bool AddPage(CDialog& page);
  // Moves every page to the page rectangle and repaints.
  void Layout();
  // Shows the page of `index`, hides the others and selects the tab.
  void Select(int index);
  // After a selection change: shows the page of the selected tab; an index without a page
  // changes nothing.
  void OnSelectionChange();

 private:
  void Show(int index);

  HWND tab_ = nullptr;
  std::vector<CDialog*> pages_;
};
