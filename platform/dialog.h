// The dialog framework the upgrade window is written against: a modal
// dialog built from a template table, its controls addressed by numeric ID,
// data exchange for bound fields, message routing through a table, a key
// filter before dispatch, timers, messages posted from any thread, and an
// open-file chooser that tests replace. The Qt 6 Widgets backend lives in
// platform/qt; nothing here includes a toolkit header.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace platform {

// Message numbers and codes, with the values the window's routing uses.
inline constexpr std::uint32_t WM_DESTROY = 0x0002;
inline constexpr std::uint32_t WM_CLOSE = 0x0010;
// A close request from outside the window's own controls (Escape reaching
// the dialog, the window manager, Alt+F4) travels as this internal message
// of the backends, so the routing can refuse it.
inline constexpr std::uint32_t kOutsideCloseRequest = WM_CLOSE + 0x10000u;
inline constexpr std::uint32_t WM_KEYDOWN = 0x0100;
inline constexpr std::uint32_t WM_COMMAND = 0x0111;
inline constexpr std::uint32_t WM_TIMER = 0x0113;
inline constexpr std::uint32_t WM_USER = 0x0400;
inline constexpr std::uint16_t BN_CLICKED = 0;
inline constexpr std::uintptr_t VK_TAB = 0x09;
inline constexpr std::uintptr_t VK_RETURN = 0x0D;
inline constexpr std::uintptr_t VK_ESCAPE = 0x1B;
inline constexpr std::uintptr_t VK_SPACE = 0x20;
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int SW_HIDE = 0;
inline constexpr int SW_SHOW = 5;
inline constexpr std::uint32_t OFN_OVERWRITEPROMPT = 0x2;
inline constexpr std::uint32_t OFN_HIDEREADONLY = 0x4;

struct Msg {
  std::uint32_t message = 0;
  std::uintptr_t wParam = 0;
  std::intptr_t lParam = 0;
};

constexpr std::uintptr_t MakeWParam(std::uint16_t low, std::uint16_t high) {
  return static_cast<std::uintptr_t>(low) | (static_cast<std::uintptr_t>(high) << 16);
}
constexpr std::intptr_t MakeLParam(std::uint16_t low, std::uint16_t high) {
  return static_cast<std::intptr_t>(static_cast<std::uint32_t>(low) |
                                    (static_cast<std::uint32_t>(high) << 16));
}

// Rectangle in pixels: left/top inclusive, right/bottom exclusive.
struct Rect {
  int left = 0, top = 0, right = 0, bottom = 0;
  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
  bool operator==(const Rect&) const = default;
};

// ---- Dialog templates ---------------------------------------------------

enum class ControlKind { DefPushButton, PushButton, AutoCheckBox, Static, GroupBox, Progress, Bitmap };

enum ControlStyle : std::uint32_t {
  kTabStop = 1u << 0,
  kSunken = 1u << 1,  // sunken client edge
  kAlignLeft = 1u << 2,
  kAlignRight = 1u << 3,
  kAlignCenter = 1u << 4,
  kVCenter = 1u << 5,
  kThinBorder = 1u << 6,  // progress bar frame
  kSegmented = 1u << 7,   // progress bar drawn in blocks, not smooth
};

struct ControlTemplate {
  int id;
  ControlKind kind;
  const char* text;  // for a bitmap picture: unused
  int x, y, cx, cy;  // dialog units
  std::uint32_t style;
  int bitmapId;  // bitmap pictures only, else 0
};

struct DialogTemplate {
  int id;
  const char* caption;
  int cx, cy;  // dialog units
  const char* fontFace;
  int pointSize;
  std::span<const ControlTemplate> controls;  // template order = tab order
};

// A control a window makes once it is created, where the template cannot
// know how many it needs (a row per slot of a fixture). Its rectangle is in
// pixels of the client area; it comes after the template's controls in tab
// order, in the order the controls are added.
struct RuntimeControl {
  int id = 0;
  ControlKind kind = ControlKind::Static;
  std::string text;
  Rect rect;
  std::uint32_t style = 0;
};

// Colours as 0xRRGGBB; kDefaultColor leaves the window's own.
inline constexpr std::uint32_t kDefaultColor = 0xFFFFFFFFu;

struct ItemColors {
  std::uint32_t background = kDefaultColor;
  std::uint32_t foreground = kDefaultColor;
  bool operator==(const ItemColors&) const = default;
};

// ---- Windows and controls -----------------------------------------------

class CWnd {
 public:
  virtual ~CWnd() = default;
};

class CDialog;

// A control object attached to one control of a dialog by data exchange.
class CControlRef {
 public:
  bool IsAttached() const { return m_pOwner != nullptr; }
  int GetDlgCtrlID() const { return m_nID; }
  void ShowWindow(int command);
  void SetWindowText(const std::string& text);

 protected:
  friend void DDX_Control(class CDataExchange*, int, CControlRef&);
  CDialog* m_pOwner = nullptr;
  int m_nID = 0;
};

class CStatic : public CControlRef {};

class CProgressCtrl : public CControlRef {
 public:
  void SetRange(std::uint16_t lower, std::uint16_t upper);  // PBM_SETRANGE
  void SetPos(int position);                                // PBM_SETPOS
};

class CDataExchange {
 public:
  CDataExchange(CDialog* dialog, bool saveAndValidate)
      : m_pDlgWnd(dialog), m_bSaveAndValidate(saveAndValidate) {}
  CDialog* m_pDlgWnd;
  bool m_bSaveAndValidate;  // true: controls -> members
};

void DDX_Text(CDataExchange* pDX, int id, std::string& value);
void DDX_Control(CDataExchange* pDX, int id, CControlRef& control);

// One row of a dialog's routing table. For WM_COMMAND, `id` and `code`
// select the control and notification; other messages ignore them.
struct MessageMapEntry {
  std::uint32_t message;
  int id;
  std::uint16_t code;
  std::intptr_t (*invoke)(CDialog& dialog, const Msg& msg);
};

class CDialog : public CWnd {
 public:
  CDialog(const DialogTemplate& dialogTemplate, CWnd* parent);
  ~CDialog() override;
  CDialog(const CDialog&) = delete;
  CDialog& operator=(const CDialog&) = delete;

  // Builds the window from the template, calls OnInitDialog, runs the modal
  // loop until EndDialog, destroys the window (routing WM_DESTROY) and
  // returns EndDialog's result.
  int DoModal();
  void EndDialog(int result);

  // Control operations by ID; an unknown ID is ignored (or answers empty).
  void ShowItem(int id, int command);
  void EnableItem(int id, bool enable);
  void SetItemText(int id, const std::string& text);
  std::string GetItemText(int id) const;
  bool IsItemVisible(int id) const;
  bool IsItemEnabled(int id) const;
  int GetCheck(int id) const;  // BM_GETCHECK: 1 ticked, 0 not
  void SetCheck(int id, int state);
  // Gives the control the keyboard focus, as the dialog manager moves it
  // (WM_NEXTDLGCTL): a disabled control keeps no focus, so a window whose
  // focused control was disabled has none until something is given it.
  void GotoDlgCtrl(int id);
  // The ID of the control that has the keyboard focus; 0 when none has.
  int GetFocusItem() const;
  // Window rectangle converted to the dialog's client coordinates.
  Rect GetItemClientRect(int id) const;
  void MoveItem(int id, const Rect& rect, bool repaint);
  void SetProgressRange(int id, std::uint16_t lower, std::uint16_t upper);
  void SetProgressPos(int id, int position);
  int GetProgressPos(int id) const;
  std::pair<int, int> GetProgressRange(int id) const;

  // Controls made at run time (RuntimeControl). False when the window is
  // not created or `id` names a control already.
  bool AddItem(const RuntimeControl& control);
  // The control's font: `pixelHeight` pixels high (0: the window's), bold
  // or not. The window's own font is the template's.
  void SetItemFont(int id, int pixelHeight, bool bold);
  // Background and text colour of a static control, both drawn by the
  // window (a result field an operator reads from a distance).
  void SetItemColors(int id, const ItemColors& colors);
  ItemColors GetItemColors(int id) const;
  // The client area's size in pixels, for a window whose controls are made
  // at run time.
  void SetClientSize(int width, int height);

  // A periodic timer delivering WM_TIMER with wParam = id on the window
  // thread. Returns the id, or 0 when it cannot be started.
  std::uintptr_t SetTimer(std::uintptr_t id, unsigned periodMs);
  bool KillTimer(std::uintptr_t id);

  // Queues a message for the window thread. Safe from any thread; the
  // message is handled after everything the poster wrote before posting.
  // False when the window does not exist.
  bool PostMessage(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam);

  // Data exchange: false direction moves members to controls (a refresh).
  bool UpdateData(bool saveAndValidate = true);

  // Dispatches one message through the routing table, then the defaults.
  std::intptr_t SendMessage(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam);

  bool IsWindowCreated() const;
  const DialogTemplate& Template() const { return m_template; }

  struct Impl;
  Impl* GetImpl() const { return m_impl.get(); }

 protected:
  virtual bool OnInitDialog();  // base: first exchange towards the controls
  virtual void DoDataExchange(CDataExchange*) {}
  virtual bool PreTranslateMessage(const Msg&) { return false; }
  virtual void OnOK();      // exchange from the controls, then EndDialog(IDOK)
  virtual void OnCancel();  // EndDialog(IDCANCEL)
  virtual std::span<const MessageMapEntry> GetMessageMap() const { return {}; }
  // A close request from outside the window's own controls (window
  // manager, Alt+F4): true lets it through as Cancel. Refused by default.
  virtual bool CanCloseFromOutside() { return false; }

 private:
  friend struct Impl;
  const DialogTemplate& m_template;
  std::unique_ptr<Impl> m_impl;
};

// ---- Open-file chooser ----------------------------------------------------

struct FileChooserRequest {
  std::string title;
  // (description, pattern) pairs, the first selected when it opens.
  std::vector<std::pair<std::string, std::string>> filters;
  std::uint32_t flags = 0;
};

// Returns the chosen path, or nothing when the chooser was cancelled.
using FileChooser = std::function<std::optional<std::string>(const FileChooserRequest&)>;

// Replaces the toolkit's chooser (tests); an empty function restores it.
void SetFileChooser(FileChooser chooser);

// The system's open-file dialog: each framework's backend has one
// (platform/qt, platform/windows). CFileDialog uses it unless a chooser is
// installed.
std::optional<std::string> SystemFileChooser(const FileChooserRequest& request);

// The (description, pattern) pairs of a filter "desc|pattern|desc|pattern|",
// ended by an empty description; a last pattern without its closing '|'
// still counts.
std::vector<std::pair<std::string, std::string>> ParseFileFilter(const char* filter);

class CFileDialog {
 public:
  // filter: "desc|pattern|desc|pattern|" as the window gives it.
  CFileDialog(bool openFileDialog, const char* defaultExt, const char* fileName, std::uint32_t flags,
              const char* filter, CWnd* parent);
  int DoModal();  // IDOK or IDCANCEL
  std::string GetPathName() const { return m_strPath; }
  std::string m_strTitle;

 private:
  FileChooserRequest m_request;
  std::string m_strPath;
};

}  // namespace platform
