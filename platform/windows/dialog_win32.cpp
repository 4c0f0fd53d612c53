// CDialog on Win32. The window is the system's dialog built from template
// resource 139 (generated from the template table at build time), run
// modeless under a modal loop of our own so that every key goes through
// PreTranslateMessage before the dialog manager sees it, as MFC does.
//
// Closing from outside: the template has no system menu (no close box);
// Alt+F4 and a WM_CLOSE from another program, and Escape if the dialog lets
// it through, reach the routing as an outside close request, which the
// dialog may refuse. Messages the program posts travel as a private message
// carrying them, so that a posted WM_CLOSE is told apart from one from
// outside.
//
// A template with no resource of its number (a window whose controls are
// all made at run time, as the fixture window's rows) is built in memory:
// the caption, the size and the font, no control.
// Before windows.h, whose macros of the same names (WM_CLOSE, IDOK, ...)
// would otherwise replace the names the header declares.
#include "platform/dialog.h"
//
#include <windows.h>
// commctrl.h needs the types windows.h defines.
#include <commctrl.h>
// The framework's own SendMessage and PostMessage, not the A/W macros.
#undef SendMessage
#undef PostMessage
#undef SetWindowText

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace platform {

namespace {

// The program's own posted messages, each a heap Msg in lParam.
constexpr UINT kPostedMessage = WM_APP + 0x3F00;

// A DLGTEMPLATE of `tpl`'s caption, size and font, with no control; its
// words DWORD-aligned, as the dialog manager reads them.
std::vector<DWORD> InMemoryTemplate(const DialogTemplate& tpl) {
  std::vector<WORD> words;
  auto put32 = [&](DWORD v) {
    words.push_back(LOWORD(v));
    words.push_back(HIWORD(v));
  };
  auto putText = [&](const char* text) {
    for (const char* c = text; *c; ++c) words.push_back(static_cast<unsigned char>(*c));
    words.push_back(0);
  };
  put32(WS_POPUP | WS_CAPTION | DS_MODALFRAME | DS_SETFONT | DS_CENTER);  // no system menu: no close box
  put32(0);
  words.push_back(0);  // no control
  words.push_back(0);
  words.push_back(0);
  words.push_back(static_cast<WORD>(tpl.cx));
  words.push_back(static_cast<WORD>(tpl.cy));
  words.push_back(0);  // no menu
  words.push_back(0);  // the dialog class
  putText(tpl.caption);
  words.push_back(static_cast<WORD>(tpl.pointSize));
  putText(tpl.fontFace);
  std::vector<DWORD> aligned((words.size() + 1) / 2, 0);
  std::memcpy(aligned.data(), words.data(), words.size() * sizeof(WORD));
  return aligned;
}

}  // namespace

struct CDialog::Impl {
  explicit Impl(CDialog& owner) : m_owner(owner) {}

  CDialog& m_owner;
  HWND m_hWnd = nullptr;
  bool m_ending = false;
  int m_result = IDCANCEL;
  std::map<std::uintptr_t, bool> m_timers;
  // Controls made at run time: their fonts and the colours of statics,
  // each brush made once and deleted with the window.
  std::map<int, HFONT> m_fonts;
  std::map<int, ItemColors> m_colors;
  std::map<std::uint32_t, HBRUSH> m_brushes;
  mutable std::mutex m_postMutex;  // guards m_hWnd against PostMessage from other threads

  HWND Item(int id) const { return m_hWnd ? ::GetDlgItem(m_hWnd, id) : nullptr; }
  HBRUSH Brush(std::uint32_t rgb) {
    HBRUSH& brush = m_brushes[rgb];
    if (!brush) brush = ::CreateSolidBrush(RGB((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF));
    return brush;
  }
  void FreeGdi() {
    for (auto& [id, font] : m_fonts) ::DeleteObject(font);
    for (auto& [rgb, brush] : m_brushes) ::DeleteObject(brush);
    m_fonts.clear();
    m_brushes.clear();
    m_colors.clear();
  }

  static INT_PTR CALLBACK Proc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam);
  void DropPosted() {
    MSG msg;
    while (m_hWnd && ::PeekMessageA(&msg, m_hWnd, kPostedMessage, kPostedMessage, PM_REMOVE))
      delete reinterpret_cast<Msg*>(msg.lParam);
  }
};

INT_PTR CALLBACK CDialog::Impl::Proc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    auto* impl = reinterpret_cast<Impl*>(lParam);
    ::SetWindowLongPtrA(hWnd, DWLP_USER, lParam);
    {
      std::lock_guard lock(impl->m_postMutex);
      impl->m_hWnd = hWnd;
    }
    const bool defaultFocus = impl->m_owner.OnInitDialog();
    return defaultFocus ? TRUE : FALSE;
  }
  auto* impl = reinterpret_cast<Impl*>(::GetWindowLongPtrA(hWnd, DWLP_USER));
  if (impl == nullptr) return FALSE;
  CDialog& owner = impl->m_owner;
  switch (message) {
    case kPostedMessage: {
      auto* posted = reinterpret_cast<Msg*>(lParam);
      const Msg msg = *posted;
      delete posted;
      owner.SendMessage(msg.message, msg.wParam, msg.lParam);
      return TRUE;
    }
    case WM_COMMAND:
      // IDCANCEL without a control: Escape or the system's close.
      if (LOWORD(wParam) == IDCANCEL && lParam == 0) {
        owner.SendMessage(kOutsideCloseRequest, 0, 0);
        return TRUE;
      }
      owner.SendMessage(WM_COMMAND, MakeWParam(LOWORD(wParam), HIWORD(wParam)), 0);
      return TRUE;
    case WM_TIMER:
      owner.SendMessage(WM_TIMER, wParam, 0);
      return TRUE;
    case WM_CLOSE:
      owner.SendMessage(kOutsideCloseRequest, 0, 0);
      return TRUE;
    case WM_CTLCOLORSTATIC: {
      // A static the window colours: its own background and text.
      auto it = impl->m_colors.find(::GetDlgCtrlID(reinterpret_cast<HWND>(lParam)));
      if (it == impl->m_colors.end()) return FALSE;
      HDC dc = reinterpret_cast<HDC>(wParam);
      const ItemColors& c = it->second;
      if (c.foreground != kDefaultColor)
        ::SetTextColor(dc, RGB((c.foreground >> 16) & 0xFF, (c.foreground >> 8) & 0xFF, c.foreground & 0xFF));
      if (c.background == kDefaultColor) {
        ::SetBkMode(dc, TRANSPARENT);
        return reinterpret_cast<INT_PTR>(::GetSysColorBrush(COLOR_BTNFACE));
      }
      ::SetBkColor(dc, RGB((c.background >> 16) & 0xFF, (c.background >> 8) & 0xFF, c.background & 0xFF));
      return reinterpret_cast<INT_PTR>(impl->Brush(c.background));
    }
    default:
      return FALSE;
  }
}

CDialog::CDialog(const DialogTemplate& dialogTemplate, CWnd* /*parent*/)
    : m_template(dialogTemplate), m_impl(std::make_unique<Impl>(*this)) {}

CDialog::~CDialog() {
  if (m_impl->m_hWnd) {
    m_impl->DropPosted();
    ::DestroyWindow(m_impl->m_hWnd);
  }
}

int CDialog::DoModal() {
  Impl& impl = *m_impl;
  impl.m_ending = false;
  impl.m_result = IDCANCEL;
  HINSTANCE instance = ::GetModuleHandleA(nullptr);
  HWND hWnd = nullptr;
  if (::FindResourceA(instance, MAKEINTRESOURCEA(m_template.id), MAKEINTRESOURCEA(5) /* RT_DIALOG */)) {
    hWnd = ::CreateDialogParamA(instance, MAKEINTRESOURCEA(m_template.id), nullptr, &Impl::Proc,
                                reinterpret_cast<LPARAM>(&impl));
  } else {
    const std::vector<DWORD> memory = InMemoryTemplate(m_template);
    hWnd = ::CreateDialogIndirectParamA(instance, reinterpret_cast<LPCDLGTEMPLATEA>(memory.data()), nullptr,
                                        &Impl::Proc, reinterpret_cast<LPARAM>(&impl));
  }
  if (hWnd == nullptr) return -1;  // as DialogBox: the template could not be made
  if (!impl.m_ending) {
    ::ShowWindow(hWnd, SW_SHOWNORMAL);
    ::SetForegroundWindow(hWnd);
  }
  MSG msg;
  while (!impl.m_ending) {
    const BOOL got = ::GetMessageA(&msg, nullptr, 0, 0);
    if (got == 0) {  // WM_QUIT: end the loop and hand the quit on
      ::PostQuitMessage(static_cast<int>(msg.wParam));
      break;
    }
    if (got < 0) break;
    const bool ours = msg.hwnd == hWnd || ::IsChild(hWnd, msg.hwnd);
    if (ours && msg.message == WM_KEYDOWN &&
        PreTranslateMessage(Msg{WM_KEYDOWN, static_cast<std::uintptr_t>(msg.wParam), 0}))
      continue;
    if (ours && ::IsDialogMessageA(hWnd, &msg)) continue;
    ::TranslateMessage(&msg);
    ::DispatchMessageA(&msg);
  }
  // The window goes: its destroy handler runs while the controls still
  // exist.
  SendMessage(WM_DESTROY, 0, 0);
  for (auto& [id, running] : impl.m_timers) ::KillTimer(hWnd, id);
  impl.m_timers.clear();
  {
    std::lock_guard lock(impl.m_postMutex);
    impl.DropPosted();
    impl.m_hWnd = nullptr;
  }
  ::DestroyWindow(hWnd);
  impl.FreeGdi();
  return impl.m_result;
}

void CDialog::EndDialog(int result) {
  m_impl->m_result = result;
  m_impl->m_ending = true;
  // Wakes the loop if it waits for a message.
  if (m_impl->m_hWnd) ::PostMessageA(m_impl->m_hWnd, WM_NULL, 0, 0);
}

bool CDialog::IsWindowCreated() const { return m_impl->m_hWnd != nullptr; }

void CDialog::ShowItem(int id, int command) {
  if (HWND item = m_impl->Item(id)) ::ShowWindow(item, command == SW_HIDE ? SW_HIDE : SW_SHOW);
}
void CDialog::EnableItem(int id, bool enable) {
  if (HWND item = m_impl->Item(id)) ::EnableWindow(item, enable ? TRUE : FALSE);
}
void CDialog::SetItemText(int id, const std::string& text) {
  if (HWND item = m_impl->Item(id)) ::SetWindowTextA(item, text.c_str());
}
std::string CDialog::GetItemText(int id) const {
  HWND item = m_impl->Item(id);
  if (!item) return {};
  std::vector<char> buffer(static_cast<std::size_t>(::GetWindowTextLengthA(item)) + 2);
  const int n = ::GetWindowTextA(item, buffer.data(), static_cast<int>(buffer.size()));
  return std::string(buffer.data(), static_cast<std::size_t>(std::max(n, 0)));
}
bool CDialog::IsItemVisible(int id) const {
  HWND item = m_impl->Item(id);
  return item && (::GetWindowLongA(item, GWL_STYLE) & WS_VISIBLE) != 0;
}
bool CDialog::IsItemEnabled(int id) const {
  HWND item = m_impl->Item(id);
  return item && ::IsWindowEnabled(item);
}
int CDialog::GetCheck(int id) const {
  HWND item = m_impl->Item(id);
  return item && ::SendMessageA(item, BM_GETCHECK, 0, 0) == BST_CHECKED ? 1 : 0;
}
void CDialog::SetCheck(int id, int state) {
  if (HWND item = m_impl->Item(id)) ::SendMessageA(item, BM_SETCHECK, state ? BST_CHECKED : BST_UNCHECKED, 0);
}
void CDialog::GotoDlgCtrl(int id) {
  // Through the dialog manager, which also moves the default-button look.
  if (HWND item = m_impl->Item(id))
    ::SendMessageA(m_impl->m_hWnd, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(item), TRUE);
}
int CDialog::GetFocusItem() const {
  HWND focus = ::GetFocus();
  if (!focus || !m_impl->m_hWnd || !::IsChild(m_impl->m_hWnd, focus)) return 0;
  return ::GetDlgCtrlID(focus);
}
Rect CDialog::GetItemClientRect(int id) const {
  HWND item = m_impl->Item(id);
  if (!item) return {};
  RECT r;
  ::GetWindowRect(item, &r);
  ::MapWindowPoints(nullptr, m_impl->m_hWnd, reinterpret_cast<POINT*>(&r), 2);
  return Rect{r.left, r.top, r.right, r.bottom};
}
void CDialog::MoveItem(int id, const Rect& rect, bool repaint) {
  if (HWND item = m_impl->Item(id))
    ::MoveWindow(item, rect.left, rect.top, rect.Width(), rect.Height(), repaint);
}
void CDialog::SetProgressRange(int id, std::uint16_t lower, std::uint16_t upper) {
  if (HWND item = m_impl->Item(id)) ::SendMessageA(item, PBM_SETRANGE, 0, MAKELPARAM(lower, upper));
}
void CDialog::SetProgressPos(int id, int position) {
  if (HWND item = m_impl->Item(id)) ::SendMessageA(item, PBM_SETPOS, static_cast<WPARAM>(position), 0);
}
int CDialog::GetProgressPos(int id) const {
  HWND item = m_impl->Item(id);
  return item ? static_cast<int>(::SendMessageA(item, PBM_GETPOS, 0, 0)) : 0;
}
std::pair<int, int> CDialog::GetProgressRange(int id) const {
  HWND item = m_impl->Item(id);
  if (!item) return {0, 0};
  PBRANGE range{};
  ::SendMessageA(item, PBM_GETRANGE, TRUE, reinterpret_cast<LPARAM>(&range));
  return {range.iLow, range.iHigh};
}

bool CDialog::AddItem(const RuntimeControl& c) {
  HWND dialog = m_impl->m_hWnd;
  if (!dialog || m_impl->Item(c.id)) return false;
  const char* windowClass = "STATIC";
  DWORD style = WS_CHILD | WS_VISIBLE | ((c.style & kTabStop) ? WS_TABSTOP : 0);
  DWORD exStyle = 0;
  switch (c.kind) {
    case ControlKind::DefPushButton:
      windowClass = "BUTTON";
      style |= BS_DEFPUSHBUTTON;
      break;
    case ControlKind::PushButton:
      windowClass = "BUTTON";
      style |= BS_PUSHBUTTON;
      break;
    case ControlKind::AutoCheckBox:
      windowClass = "BUTTON";
      style |= BS_AUTOCHECKBOX;
      break;
    case ControlKind::GroupBox:
      windowClass = "BUTTON";
      style |= BS_GROUPBOX;
      break;
    case ControlKind::Progress:
      windowClass = PROGRESS_CLASSA;
      style |= (c.style & kSegmented) ? 0 : PBS_SMOOTH;
      if (c.style & kThinBorder) style |= WS_BORDER;
      break;
    case ControlKind::Static:
    case ControlKind::Bitmap:
      style |= (c.style & kAlignRight) ? SS_RIGHT : (c.style & kAlignCenter) ? SS_CENTER : SS_LEFT;
      // One line centred on the height; a text of several lines starts at the top.
      if ((c.style & kVCenter) && c.text.find('\n') == std::string::npos) style |= SS_CENTERIMAGE;
      style |= SS_NOPREFIX;
      if (c.style & kSunken) exStyle |= WS_EX_STATICEDGE;
      break;
  }
  HWND item = ::CreateWindowExA(
      exStyle, windowClass, c.text.c_str(), style, c.rect.left, c.rect.top, c.rect.Width(), c.rect.Height(),
      dialog, reinterpret_cast<HMENU>(static_cast<INT_PTR>(c.id)), ::GetModuleHandleA(nullptr), nullptr);
  if (!item) return false;
  // The dialog's own font until the window gives it another.
  ::SendMessageA(item, WM_SETFONT, ::SendMessageA(dialog, WM_GETFONT, 0, 0), FALSE);
  return true;
}

void CDialog::SetItemFont(int id, int pixelHeight, bool bold) {
  HWND item = m_impl->Item(id);
  if (!item) return;
  LOGFONTA face{};
  if (HFONT dialogFont = reinterpret_cast<HFONT>(::SendMessageA(m_impl->m_hWnd, WM_GETFONT, 0, 0)))
    ::GetObjectA(dialogFont, sizeof face, &face);
  // A scalable face: the dialog's "System" has one size only.
  std::strcpy(face.lfFaceName, "Arial");
  if (pixelHeight > 0) face.lfHeight = -pixelHeight;
  face.lfWidth = 0;
  face.lfWeight = bold ? FW_BOLD : FW_NORMAL;
  face.lfQuality = CLEARTYPE_QUALITY;
  HFONT font = ::CreateFontIndirectA(&face);
  if (!font) return;
  ::SendMessageA(item, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
  HFONT& kept = m_impl->m_fonts[id];
  if (kept) ::DeleteObject(kept);
  kept = font;
}

void CDialog::SetItemColors(int id, const ItemColors& colors) {
  HWND item = m_impl->Item(id);
  if (!item) return;
  m_impl->m_colors[id] = colors;
  ::InvalidateRect(item, nullptr, TRUE);
}

ItemColors CDialog::GetItemColors(int id) const {
  auto it = m_impl->m_colors.find(id);
  return it == m_impl->m_colors.end() ? ItemColors{} : it->second;
}

void CDialog::SetClientSize(int width, int height) {
  HWND dialog = m_impl->m_hWnd;
  if (!dialog) return;
  RECT r{0, 0, width, height};
  ::AdjustWindowRectEx(&r, static_cast<DWORD>(::GetWindowLongA(dialog, GWL_STYLE)), FALSE,
                       static_cast<DWORD>(::GetWindowLongA(dialog, GWL_EXSTYLE)));
  ::SetWindowPos(dialog, nullptr, 0, 0, r.right - r.left, r.bottom - r.top, SWP_NOMOVE | SWP_NOZORDER);
}

std::uintptr_t CDialog::SetTimer(std::uintptr_t id, unsigned periodMs) {
  if (!m_impl->m_hWnd || id == 0) return 0;
  if (::SetTimer(m_impl->m_hWnd, id, periodMs, nullptr) == 0) return 0;
  m_impl->m_timers[id] = true;
  return id;
}

bool CDialog::KillTimer(std::uintptr_t id) {
  auto it = m_impl->m_timers.find(id);
  if (it == m_impl->m_timers.end()) return false;
  m_impl->m_timers.erase(it);
  return m_impl->m_hWnd && ::KillTimer(m_impl->m_hWnd, id);
}

bool CDialog::PostMessage(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) {
  std::lock_guard lock(m_impl->m_postMutex);
  if (!m_impl->m_hWnd) return false;
  auto* posted = new Msg{message, wParam, lParam};
  // The queue orders this after everything the poster wrote before.
  if (!::PostMessageA(m_impl->m_hWnd, kPostedMessage, 0, reinterpret_cast<LPARAM>(posted))) {
    delete posted;
    return false;
  }
  return true;
}

}  // namespace platform
