// The English dialog templates: every label, button, check box and group box shows its whole text,
// at 96 and at 144 DPI. The layout is computed the way the dialog manager lays a template out (the
// font's base units turn dialog units into pixels) and checked against the dialogs Windows builds.
#include <windows.h>
#include <commctrl.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "resources/property_sheet_ids.h"
#include "resources/resource_ids.h"
#include "resources/string_ids.h"
#include "tests/wine/harness.h"
#include "tests/wine/ui_texts.h"

namespace {

using harness::Utf8;

struct Item {
  DWORD style = 0;
  WORD class_atom = 0;  // 0x80 button, 0x81 edit, 0x82 static, 0x85 combo box; 0 for a class name
  std::wstring text;
  short x = 0, y = 0, cx = 0, cy = 0;
  int id = 0;
};

struct Form {
  std::wstring face;
  WORD points = 0, weight = 0;
  BYTE italic = 0, charset = 0;
  std::vector<Item> items;
};

// An extended dialog template, as windres writes a DIALOGEX.
class TemplateReader {
 public:
  TemplateReader(const BYTE* data, DWORD size) : p_(data), end_(data + size) {}

  bool Read(Form& form) {
    if (Word() != 1 || Word() != 0xFFFF) return false;  // DLGTEMPLATEEX
    Skip(4 + 4);                                        // help id, extended style
    const DWORD style = Dword();
    const WORD count = Word();
    Skip(4 * 2);  // rectangle
    Text();       // menu
    Text();       // class
    Text();       // caption
    if (style & DS_SETFONT) {
      form.points = Word();
      form.weight = Word();
      form.italic = Byte();
      form.charset = Byte();
      form.face = Text();
    }
    for (WORD i = 0; i < count && ok_; ++i) {
      Align();
      Item item;
      Skip(4 + 4);  // help id, extended style
      item.style = Dword();
      item.x = static_cast<short>(Word());
      item.y = static_cast<short>(Word());
      item.cx = static_cast<short>(Word());
      item.cy = static_cast<short>(Word());
      item.id = static_cast<int>(Dword());
      if (Peek() == 0xFFFF) {
        Word();
        item.class_atom = Word();
      } else {
        Text();
      }
      item.text = Text();
      Skip(Word());  // creation data
      form.items.push_back(item);
    }
    return ok_;
  }

 private:
  bool Has(size_t n) {
    if (p_ + n > end_) ok_ = false;
    return ok_;
  }
  void Skip(size_t n) {
    if (Has(n)) p_ += n;
  }
  BYTE Byte() { return Has(1) ? *p_++ : 0; }
  WORD Peek() { return Has(2) ? static_cast<WORD>(p_[0] | p_[1] << 8) : 0; }
  WORD Word() {
    const WORD w = Peek();
    Skip(2);
    return w;
  }
  DWORD Dword() {
    const DWORD low = Word();
    return low | static_cast<DWORD>(Word()) << 16;
  }
  void Align() {
    while (ok_ && (reinterpret_cast<uintptr_t>(p_) & 3) != 0) Skip(1);
  }
  // A string, an ordinal (0xFFFF and a number, given back empty) or nothing (0).
  std::wstring Text() {
    std::wstring s;
    if (Peek() == 0xFFFF) {
      Skip(4);
      return s;
    }
    for (WORD c = Word(); ok_ && c != 0; c = Word()) s += static_cast<wchar_t>(c);
    return s;
  }

  const BYTE* p_;
  const BYTE* end_;
  bool ok_ = true;
};

// The template's font at a resolution, and the base units the dialog manager takes from it.
class Layout {
 public:
  Layout(const Form& form, int dpi) : dpi_(dpi), dc_(CreateCompatibleDC(nullptr)) {
    LOGFONTW lf = {};
    lf.lfHeight = -MulDiv(form.points, dpi, 72);
    lf.lfWeight = form.weight;
    lf.lfItalic = form.italic;
    lf.lfCharSet = form.charset;
    wcsncpy(lf.lfFaceName, form.face.c_str(), LF_FACESIZE - 1);
    font_ = CreateFontIndirectW(&lf);
    old_ = SelectObject(dc_, font_);
    static const wchar_t kAlphabet[] = L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    SIZE size = {};
    GetTextExtentPoint32W(dc_, kAlphabet, 52, &size);
    TEXTMETRICW tm = {};
    GetTextMetricsW(dc_, &tm);
    base_x_ = (size.cx / 26 + 1) / 2;
    base_y_ = tm.tmHeight;
  }
  ~Layout() {
    SelectObject(dc_, old_);
    DeleteObject(font_);
    DeleteDC(dc_);
  }
  Layout(const Layout&) = delete;
  Layout& operator=(const Layout&) = delete;

  int Width(int units) const { return MulDiv(units, base_x_, 4); }
  int Height(int units) const { return MulDiv(units, base_y_, 8); }
  int Pixels(int at_96) const { return MulDiv(at_96, dpi_, 96); }
  SIZE Extent(const std::wstring& text) const {
    SIZE size = {};
    GetTextExtentPoint32W(dc_, text.c_str(), static_cast<int>(text.size()), &size);
    return size;
  }
  // The rectangle word-wrapped text needs at this width.
  RECT Wrapped(const std::wstring& text, int width) const {
    RECT r = {0, 0, width, 0};
    DrawTextW(dc_, text.c_str(), static_cast<int>(text.size()), &r, DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX);
    return r;
  }

 private:
  int dpi_;
  HDC dc_;
  HFONT font_ = nullptr;
  HGDIOBJ old_ = nullptr;
  int base_x_ = 0, base_y_ = 0;
};

INT_PTR CALLBACK PlainDialog(HWND, UINT, WPARAM, LPARAM) { return FALSE; }

constexpr LANGID kEnglish = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);

const std::vector<int> kTemplates = {IDD_ENTRY,       IDD_PROP_PAGE, IDD_TCPIP_PAGE,
                                     IDD_DEVICE_LIST, IDD_DIAGNOSE,  IDD_ETHERNET_PAGE,
                                     IDD_S7_PAGE,     IDD_SET_IP,    IDD_SETTING};

bool EnglishForm(HMODULE module, int id, Form& form, const BYTE** data = nullptr) {
  HRSRC found = FindResourceExW(module, RT_DIALOG, MAKEINTRESOURCEW(id), kEnglish);
  if (found == nullptr) return false;
  const auto* bytes = static_cast<const BYTE*>(LockResource(LoadResource(module, found)));
  if (data != nullptr) *data = bytes;
  return bytes != nullptr && TemplateReader(bytes, SizeofResource(module, found)).Read(form);
}

// What of an item's text does not show, or empty when all of it does.
std::string Clipped(const Layout& at, const Item& item) {
  const int width = at.Width(item.cx), height = at.Height(item.cy);
  const SIZE text = at.Extent(item.text);
  const DWORD type = item.style & 0x0F;
  std::string why;
  if (item.class_atom == 0x82) {
    const RECT need = at.Wrapped(item.text, width);
    if (need.right > width || need.bottom > height) {
      why = "label needs " + std::to_string(need.right) + "x" + std::to_string(need.bottom) + " in " +
            std::to_string(width) + "x" + std::to_string(height);
    }
  } else if (type == BS_GROUPBOX) {
    // The caption stands in the frame, indented and padded on both sides.
    if (text.cx + at.Pixels(16) > width)
      why = "group caption needs " + std::to_string(text.cx + at.Pixels(16));
  } else if (type == BS_AUTOCHECKBOX || type == BS_CHECKBOX) {
    const int box = at.Pixels(13) + at.Pixels(6);
    if (box + text.cx > width || text.cy > height) why = "check box needs " + std::to_string(box + text.cx);
  } else if (type == BS_PUSHBUTTON || type == BS_DEFPUSHBUTTON) {
    const int frame = at.Pixels(8);
    if (text.cx + frame > width || text.cy + at.Pixels(4) > height)
      why = "button needs " + std::to_string(text.cx + frame) + "x" + std::to_string(text.cy + at.Pixels(4));
  }
  if (!why.empty()) why += " px";
  return why;
}

bool HasChinese(const std::wstring& text) {
  for (wchar_t c : text)
    if ((c >= 0x3000 && c <= 0x9FFF) || (c >= 0xFF00 && c <= 0xFFEF)) return true;
  return false;
}

// The strings of one string table block (16 ids from (block - 1) * 16) in one language.
std::vector<std::wstring> StringBlock(HMODULE module, int block, LANGID language) {
  std::vector<std::wstring> strings;
  HRSRC found = FindResourceExW(module, RT_STRING, MAKEINTRESOURCEW(block), language);
  if (found == nullptr) return strings;
  const auto* p = static_cast<const WCHAR*>(LockResource(LoadResource(module, found)));
  const WCHAR* end = p + SizeofResource(module, found) / sizeof(WCHAR);
  for (int i = 0; i < 16 && p < end; ++i) {
    strings.emplace_back(p + 1, p + 1 + *p);
    p += 1 + *p;
  }
  return strings;
}

BOOL CALLBACK CollectName(HMODULE, LPCWSTR, LPWSTR name, LONG_PTR list) {
  if (IS_INTRESOURCE(name))
    reinterpret_cast<std::vector<int>*>(list)->push_back(static_cast<int>(reinterpret_cast<uintptr_t>(name)));
  return TRUE;
}

// Whatever the UI language: every string and template of the driver exists in both languages, with
// the same ids and controls, and nothing English holds a Chinese character.
TEST(DriverResources, EveryTextExistsInBothLanguagesAndTheEnglishHoldNoChinese) {
  harness::Driver driver;
  ASSERT_NE(driver.module, nullptr);
  constexpr LANGID kChinese = MAKELANGID(LANG_CHINESE, SUBLANG_CHINESE_SIMPLIFIED);
  std::vector<int> blocks, forms;
  EnumResourceNamesW(driver.module, RT_STRING, CollectName, reinterpret_cast<LONG_PTR>(&blocks));
  EnumResourceNamesW(driver.module, RT_DIALOG, CollectName, reinterpret_cast<LONG_PTR>(&forms));
  ASSERT_FALSE(blocks.empty());
  for (int block : blocks) {
    const auto zh = StringBlock(driver.module, block, kChinese);
    const auto en = StringBlock(driver.module, block, kEnglish);
    ASSERT_EQ(zh.size(), 16u) << "block " << block;
    ASSERT_EQ(en.size(), 16u) << "block " << block;
    for (int i = 0; i < 16; ++i) {
      const int id = (block - 1) * 16 + i;
      EXPECT_EQ(zh[i].empty(), en[i].empty()) << "string " << id;
      EXPECT_FALSE(HasChinese(en[i])) << "string " << id << ": " << Utf8(en[i]);
    }
  }
  EXPECT_EQ(forms.size(), kTemplates.size());
  for (int id : forms) {
    Form en;
    ASSERT_TRUE(EnglishForm(driver.module, id, en)) << "template " << id;
    HRSRC found = FindResourceExW(driver.module, RT_DIALOG, MAKEINTRESOURCEW(id), kChinese);
    ASSERT_NE(found, nullptr) << "template " << id;
    Form zh;
    ASSERT_TRUE(TemplateReader(static_cast<const BYTE*>(LockResource(LoadResource(driver.module, found))),
                               SizeofResource(driver.module, found))
                    .Read(zh));
    ASSERT_EQ(en.items.size(), zh.items.size()) << "template " << id;
    for (size_t i = 0; i < en.items.size(); ++i) {
      EXPECT_EQ(en.items[i].id, zh.items[i].id) << "template " << id << ", item " << i;
      EXPECT_EQ(en.items[i].class_atom, zh.items[i].class_atom) << "template " << id << ", item " << i;
      EXPECT_EQ(en.items[i].style, zh.items[i].style) << "template " << id << ", item " << i;
      EXPECT_FALSE(HasChinese(en.items[i].text)) << "template " << id << ": " << Utf8(en.items[i].text);
    }
  }
}

class DialogTexts : public ::testing::Test {
 protected:
  void SetUp() override {
    // "MS Shell Dlg" is the font of an English Windows; a Chinese one replaces it with its own.
    if (ui::Chinese()) GTEST_SKIP() << "the English templates are measured under an English Windows";
    ASSERT_NE(driver_.module, nullptr);
  }
  harness::Driver driver_;
};

TEST_F(DialogTexts, EveryEnglishTextFitsItsControlAt96And144Dpi) {
  for (int dpi : {96, 144}) {
    for (int id : kTemplates) {
      Form form;
      ASSERT_TRUE(EnglishForm(driver_.module, id, form)) << "template " << id;
      EXPECT_EQ(form.face, L"MS Shell Dlg") << "template " << id;
      Layout at(form, dpi);
      int measured = 0;
      for (const Item& item : form.items) {
        if (item.text.empty() || (item.class_atom != 0x80 && item.class_atom != 0x82)) continue;
        ++measured;
        EXPECT_EQ(Clipped(at, item), "")
            << dpi << " DPI, template " << id << ": \"" << Utf8(item.text) << "\"";
      }
      EXPECT_GT(measured, 0) << "template " << id;
    }
  }
}

// What the dialogs put into fixed controls at run time: the protocol-mode items of the S7 page's
// drop-down list and the longest values of the diagnosis fields.
TEST_F(DialogTexts, TextsSetAtRunTimeFitTheirFieldsAt96And144Dpi) {
  struct Case {
    int form_id, control_id;
    std::vector<std::wstring> texts;
    int reserve_96;  // pixels at 96 DPI the control keeps for itself: borders, the drop-down arrow
  };
  const std::vector<Case> cases = {
      {IDD_S7_PAGE, IDC_S7_MODE, {L"PPI slave", L"MPI slave", L"MPI master/slave", L"PROFIBUS"}, 24},
      {IDD_DIAGNOSE, IDC_DIAG_MODE, {L"MPI master/slave"}, 6},
      {IDD_DIAGNOSE, IDC_DIAG_BUS_STATE, {L"Running", L"Error"}, 6},
      {IDD_DIAGNOSE, IDC_DIAG_BAUD_DETECTION, {L"Done", L"Failed"}, 6},
      {IDD_DIAGNOSE, IDC_DIAG_BAUD_RATE, {L"12000000 bps"}, 6},
      {IDD_DIAGNOSE, IDC_DIAG_UPTIME, {L"9999 d 23:59"}, 6},
      {IDD_DIAGNOSE, IDC_DIAG_FAULT, {L"None", L"FFFFFFFF"}, 6},
  };
  for (int dpi : {96, 144}) {
    for (const Case& c : cases) {
      Form form;
      ASSERT_TRUE(EnglishForm(driver_.module, c.form_id, form));
      Layout at(form, dpi);
      const Item* field = nullptr;
      for (const Item& item : form.items)
        if (item.id == c.control_id) field = &item;
      ASSERT_NE(field, nullptr) << c.control_id;
      for (const std::wstring& text : c.texts) {
        EXPECT_LE(at.Extent(text).cx + at.Pixels(c.reserve_96), at.Width(field->cx))
            << dpi << " DPI, control " << c.control_id << ": \"" << Utf8(text) << "\"";
      }
    }
  }
}

// The device list's column headers fit their columns, whose widths grow with the resolution (the
// list pads a header by about 6 pixels on each side).
TEST_F(DialogTexts, ColumnHeadersFitTheirColumnsAt96And144Dpi) {
  HRSRC found = FindResourceExW(driver_.module, RT_RCDATA, MAKEINTRESOURCEW(IDR_COLUMN_WIDTHS), kEnglish);
  ASSERT_NE(found, nullptr);
  const auto* widths = static_cast<const WORD*>(LockResource(LoadResource(driver_.module, found)));
  ASSERT_EQ(SizeofResource(driver_.module, found), 9 * sizeof(WORD));
  ASSERT_EQ(widths[8], 96) << "the resolution the widths are set at";
  Form form;
  ASSERT_TRUE(EnglishForm(driver_.module, IDD_DEVICE_LIST, form));
  for (int dpi : {96, 144}) {
    Layout at(form, dpi);
    for (int i = 0; i < 8; ++i) {
      const int id = IDS_COLUMN_FIRST + i;
      const std::wstring header = StringBlock(driver_.module, id / 16 + 1, kEnglish).at(id % 16);
      ASSERT_FALSE(header.empty()) << id;
      EXPECT_LE(at.Extent(header).cx + at.Pixels(12), MulDiv(widths[i], dpi, widths[8]))
          << dpi << " DPI: \"" << Utf8(header) << "\"";
    }
  }
}

// The computed layout is the one Windows builds: the same template, created by the dialog
// manager at this display's resolution, has controls of the computed sizes.
TEST_F(DialogTexts, TheComputedLayoutIsTheDialogManagers) {
  INITCOMMONCONTROLSEX icc = {
      sizeof icc, ICC_STANDARD_CLASSES | ICC_LISTVIEW_CLASSES | ICC_TAB_CLASSES | ICC_INTERNET_CLASSES};
  InitCommonControlsEx(&icc);
  HDC screen = GetDC(nullptr);
  const int dpi = GetDeviceCaps(screen, LOGPIXELSY);
  ReleaseDC(nullptr, screen);
  // Pages are child dialogs: they need a parent.
  HWND parent =
      CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(parent, nullptr);
  for (int id : {IDD_PROP_PAGE, IDD_S7_PAGE, IDD_DIAGNOSE}) {
    Form form;
    const BYTE* data = nullptr;
    ASSERT_TRUE(EnglishForm(driver_.module, id, form, &data));
    HWND dialog = CreateDialogIndirectParamW(
        GetModuleHandleW(nullptr), reinterpret_cast<const DLGTEMPLATE*>(data), parent, PlainDialog, 0);
    ASSERT_NE(dialog, nullptr) << "template " << id;
    Layout at(form, dpi);
    for (const Item& item : form.items) {
      if (item.id <= 0) continue;
      RECT r = {};
      ASSERT_TRUE(GetWindowRect(GetDlgItem(dialog, item.id), &r)) << item.id;
      EXPECT_NEAR(r.right - r.left, at.Width(item.cx), 1) << "template " << id << ", control " << item.id;
      if (item.class_atom != 0x85) {  // a combo box's height is its list's
        EXPECT_NEAR(r.bottom - r.top, at.Height(item.cy), 1) << "template " << id << ", control " << item.id;
      }
    }
    DestroyWindow(dialog);
  }
  DestroyWindow(parent);
}

}  // namespace
