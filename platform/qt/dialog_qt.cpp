// CDialog on Qt 6 Widgets.
//
// The template is laid out at 2 pixels per dialog unit in both directions
// (the 12-point "System" font of the template has base units of 8 x 16).
// fontconfig has no "System" family and would fall back to a face too wide
// for the right-aligned labels, so it is mapped to Liberation Sans, whose
// metrics fit every text of the window.
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QColor>
#include <QDialog>
#include <QEvent>
#include <QFont>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QPalette>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QStyleFactory>
#include <QTimer>
#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "platform/dialog.h"
#include "platform/qt/dialog_testing.h"

namespace platform {

namespace {

constexpr int kPixelsPerUnit = 2;

// A message posted to the window thread.
class PostedMessageEvent final : public QEvent {
 public:
  static QEvent::Type Kind() {
    static const int kind = QEvent::registerEventType();
    return static_cast<QEvent::Type>(kind);
  }
  explicit PostedMessageEvent(const Msg& msg) : QEvent(Kind()), m_msg(msg) {}
  Msg m_msg;
};

std::function<void(CDialog&)>& ModalStartedHook() {
  static std::function<void(CDialog&)> hook;
  return hook;
}

std::uintptr_t VirtualKeyOf(int qtKey) {
  switch (qtKey) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
      return VK_RETURN;
    case Qt::Key_Escape:
      return VK_ESCAPE;
    case Qt::Key_Space:
      return VK_SPACE;
    case Qt::Key_Tab:
      return VK_TAB;
    default:
      return static_cast<std::uintptr_t>(qtKey);
  }
}

QString FromLocal(const std::string& text) {
  return QString::fromLocal8Bit(text.data(), static_cast<qsizetype>(text.size()));
}
std::string ToLocal(const QString& text) {
  const QByteArray bytes = text.toLocal8Bit();
  return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

}  // namespace

class DialogWidget;
class Mailbox;

struct CDialog::Impl : public QObject {
  explicit Impl(CDialog& owner) : m_owner(owner) {}

  CDialog& m_owner;
  DialogWidget* m_widget = nullptr;
  Mailbox* m_mailbox = nullptr;  // receives posted messages; a child of m_widget
  std::map<int, QWidget*> m_items;
  std::map<std::uintptr_t, QTimer*> m_timers;
  std::set<int> m_swallowedKeys;  // presses consumed: their releases go too
  QWidget* m_firstTabStop = nullptr;
  QWidget* m_lastTabStop = nullptr;  // where controls added at run time join the tab order
  std::map<int, ItemColors> m_colors;
  bool m_ending = false;
  int m_result = IDCANCEL;
  mutable std::mutex m_postMutex;  // guards m_widget and m_mailbox against PostMessage

  void Create();
  void Destroy();
  // One control of the window, at `geometry` (pixels), filed under `id`.
  QWidget* MakeItem(QWidget* widget, int id, ControlKind kind, const QString& text, QRect geometry,
                    std::uint32_t style, int bitmapId);
  // A button's or check box's click, as the routing table expects it.
  void SendClicked(int id) {
    m_owner.SendMessage(WM_COMMAND, MakeWParam(static_cast<std::uint16_t>(id), BN_CLICKED), 0);
  }
  QWidget* Item(int id) const {
    auto it = m_items.find(id);
    return it == m_items.end() ? nullptr : it->second;
  }
  bool eventFilter(QObject* watched, QEvent* event) override;
};

class DialogWidget final : public QDialog {
 public:
  explicit DialogWidget(CDialog::Impl& impl)
      : QDialog(nullptr, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint), m_impl(impl) {}

  // Escape and the window manager's close both arrive here.
  void reject() override { m_impl.m_owner.SendMessage(kOutsideCloseRequest, 0, 0); }

 protected:
  void closeEvent(QCloseEvent* event) override {
    // The window has no close box; a window manager that draws one anyway,
    // or Alt+F4, asks here. Only the dialog itself decides.
    event->ignore();
    reject();
  }

 private:
  CDialog::Impl& m_impl;
};

// Where posted messages arrive: an object of its own, with no event filter,
// so that its event() is the first of our code to touch a posted event. The
// event was made on the poster's thread under m_postMutex and handed over
// through Qt's queue, whose lock ThreadSanitizer cannot see (Qt is not built
// with it); taking m_postMutex before reading the event makes the hand-over
// visible to it. A child of the window: messages still queued when the
// window goes are dropped with it.
class Mailbox final : public QObject {
 public:
  Mailbox(CDialog::Impl& impl, QObject* parent) : QObject(parent), m_impl(impl) {}

 protected:
  bool event(QEvent* event) override {
    { std::lock_guard lock(m_impl.m_postMutex); }
    if (event->type() != PostedMessageEvent::Kind()) return QObject::event(event);
    const Msg msg = static_cast<PostedMessageEvent*>(event)->m_msg;
    m_impl.m_owner.SendMessage(msg.message, msg.wParam, msg.lParam);
    return true;
  }

 private:
  CDialog::Impl& m_impl;
};

void CDialog::Impl::Create() {
  static const bool styled = [] {
    QFont::insertSubstitution(QStringLiteral("System"), QStringLiteral("Liberation Sans"));
    if (QStyle* style = QStyleFactory::create(QStringLiteral("Windows"))) QApplication::setStyle(style);
    return true;
  }();
  (void)styled;

  const DialogTemplate& tpl = m_owner.m_template;
  auto* widget = new DialogWidget(*this);
  widget->setWindowTitle(QString::fromLatin1(tpl.caption));
  QFont font(QString::fromLatin1(tpl.fontFace));
  font.setPixelSize(tpl.pointSize * 4 / 3);  // 12 pt at 96 dpi: 16 px
  font.setWeight(QFont::Normal);
  font.setItalic(false);
  widget->setFont(font);
  widget->setFixedSize(tpl.cx * kPixelsPerUnit, tpl.cy * kPixelsPerUnit);
  widget->installEventFilter(this);

  QWidget* firstTabStop = nullptr;
  for (const ControlTemplate& c : tpl.controls) {
    QRect geometry(c.x * kPixelsPerUnit, c.y * kPixelsPerUnit, c.cx * kPixelsPerUnit, c.cy * kPixelsPerUnit);
    QWidget* item =
        MakeItem(widget, c.id, c.kind, QString::fromLatin1(c.text), geometry, c.style, c.bitmapId);
    if ((c.style & kTabStop) && !firstTabStop) firstTabStop = item;
  }
  // Tab order follows the template.
  QWidget* previous = nullptr;
  for (const ControlTemplate& c : tpl.controls) {
    if (!(c.style & kTabStop)) continue;
    QWidget* item = m_items[c.id];
    if (previous) QWidget::setTabOrder(previous, item);
    previous = item;
  }
  m_lastTabStop = previous;
  {
    std::lock_guard lock(m_postMutex);
    m_widget = widget;
    m_mailbox = new Mailbox(*this, widget);
  }
  m_firstTabStop = firstTabStop;
}

QWidget* CDialog::Impl::MakeItem(QWidget* widget, int id, ControlKind kind, const QString& text,
                                 QRect geometry, std::uint32_t style, int bitmapId) {
  QWidget* item = nullptr;
  switch (kind) {
    case ControlKind::DefPushButton:
    case ControlKind::PushButton: {
      auto* button = new QPushButton(text, widget);
      button->setDefault(kind == ControlKind::DefPushButton);
      QObject::connect(button, &QPushButton::clicked, widget, [this, id] { SendClicked(id); });
      item = button;
      break;
    }
    case ControlKind::AutoCheckBox: {
      auto* box = new QCheckBox(text, widget);
      // The box has toggled its own tick before the command arrives.
      QObject::connect(box, &QCheckBox::clicked, widget, [this, id] { SendClicked(id); });
      item = box;
      break;
    }
    case ControlKind::Static: {
      auto* label = new QLabel(text, widget);
      Qt::Alignment align = (style & kAlignRight)    ? Qt::AlignRight
                            : (style & kAlignCenter) ? Qt::AlignHCenter
                                                     : Qt::AlignLeft;
      align |= (style & kVCenter) ? Qt::AlignVCenter : Qt::AlignTop;
      label->setAlignment(align);
      if (style & kSunken) {
        label->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        label->setLineWidth(1);
      }
      label->setTextFormat(Qt::PlainText);
      item = label;
      break;
    }
    case ControlKind::GroupBox:
      item = new QGroupBox(text, widget);
      break;
    case ControlKind::Progress: {
      auto* bar = new QProgressBar(widget);
      bar->setTextVisible(false);
      bar->setOrientation(Qt::Horizontal);
      bar->setRange(0, 100);  // the control's own default range
      bar->setValue(0);
      if (style & kSegmented) {
        // Classic blocks: chunk width two thirds of the inner height.
        const int inner = geometry.height() - 4;
        bar->setStyleSheet(
            QStringLiteral(
                "QProgressBar { border: 1px solid #808080; background: #ffffff; }"
                "QProgressBar::chunk { background: #000080; width: %1px; margin: 1px 2px 1px 0px; }")
                .arg(inner * 2 / 3));
      }
      item = bar;
      break;
    }
    case ControlKind::Bitmap: {
      auto* label = new QLabel(widget);
      QPixmap bitmap(QStringLiteral(":/bitmaps/%1.bmp").arg(bitmapId));
      label->setPixmap(bitmap);
      // A bitmap picture takes its bitmap's own size, whatever the template says.
      if (!bitmap.size().isEmpty()) geometry.setSize(bitmap.size());
      item = label;
      break;
    }
  }
  item->setObjectName(QStringLiteral("ctl_%1").arg(id));
  item->setGeometry(geometry);
  item->setFocusPolicy((style & kTabStop) ? Qt::StrongFocus : Qt::NoFocus);
  item->installEventFilter(this);
  item->show();
  m_items[id] = item;
  return item;
}

void CDialog::Impl::Destroy() {
  for (auto& [id, timer] : m_timers) timer->stop();
  m_timers.clear();
  DialogWidget* widget = nullptr;
  {
    std::lock_guard lock(m_postMutex);
    widget = m_widget;
    m_widget = nullptr;
    m_mailbox = nullptr;
  }
  m_items.clear();
  m_colors.clear();
  m_firstTabStop = m_lastTabStop = nullptr;
  delete widget;  // drops messages still queued for it
}

bool CDialog::Impl::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    const Msg msg{WM_KEYDOWN, VirtualKeyOf(key->key()), 0};
    if (m_owner.PreTranslateMessage(msg)) {
      m_swallowedKeys.insert(key->key());
      return true;
    }
  } else if (event->type() == QEvent::KeyRelease) {
    auto* key = static_cast<QKeyEvent*>(event);
    if (m_swallowedKeys.count(key->key())) {
      if (!key->isAutoRepeat()) m_swallowedKeys.erase(key->key());
      return true;
    }
  } else if (event->type() == QEvent::ShortcutOverride) {
    // A consumed key must not turn into a shortcut either.
    auto* key = static_cast<QKeyEvent*>(event);
    const Msg msg{WM_KEYDOWN, VirtualKeyOf(key->key()), 0};
    if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter || key->key() == Qt::Key_Escape) {
      if (m_owner.PreTranslateMessage(msg)) {
        event->accept();
        return true;
      }
    }
  }
  return QObject::eventFilter(watched, event);
}

// ---- CDialog ---------------------------------------------------------------

CDialog::CDialog(const DialogTemplate& dialogTemplate, CWnd* /*parent*/)
    : m_template(dialogTemplate), m_impl(std::make_unique<Impl>(*this)) {}

CDialog::~CDialog() {
  if (m_impl->m_widget) m_impl->Destroy();
}

int CDialog::DoModal() {
  m_impl->m_ending = false;
  m_impl->m_result = IDCANCEL;
  m_impl->Create();
  if (OnInitDialog() && m_impl->m_firstTabStop && !m_impl->m_ending)
    m_impl->m_firstTabStop->setFocus(Qt::OtherFocusReason);
  if (!m_impl->m_ending) {
    if (auto& hook = ModalStartedHook()) {
      auto once = std::move(hook);
      hook = nullptr;
      QTimer::singleShot(0, m_impl->m_widget, [this, once] { once(*this); });
    }
    m_impl->m_widget->exec();
  }
  // The window goes: its destroy handler runs while the controls still
  // exist, then the widgets go with it.
  SendMessage(WM_DESTROY, 0, 0);
  m_impl->Destroy();
  return m_impl->m_result;
}

void CDialog::EndDialog(int result) {
  m_impl->m_result = result;
  m_impl->m_ending = true;
  if (m_impl->m_widget) m_impl->m_widget->done(result);
}

bool CDialog::IsWindowCreated() const { return m_impl->m_widget != nullptr; }

void CDialog::ShowItem(int id, int command) {
  if (QWidget* item = m_impl->Item(id)) item->setVisible(command != SW_HIDE);
}
void CDialog::EnableItem(int id, bool enable) {
  if (QWidget* item = m_impl->Item(id)) item->setEnabled(enable);
}
void CDialog::SetItemText(int id, const std::string& text) {
  QWidget* item = m_impl->Item(id);
  if (auto* label = qobject_cast<QLabel*>(item))
    label->setText(FromLocal(text));
  else if (auto* button = qobject_cast<QAbstractButton*>(item))
    button->setText(FromLocal(text));
  else if (auto* group = qobject_cast<QGroupBox*>(item))
    group->setTitle(FromLocal(text));
}
std::string CDialog::GetItemText(int id) const {
  QWidget* item = m_impl->Item(id);
  if (auto* label = qobject_cast<QLabel*>(item)) return ToLocal(label->text());
  if (auto* button = qobject_cast<QAbstractButton*>(item)) return ToLocal(button->text());
  if (auto* group = qobject_cast<QGroupBox*>(item)) return ToLocal(group->title());
  return {};
}
bool CDialog::IsItemVisible(int id) const {
  QWidget* item = m_impl->Item(id);
  return item && !item->isHidden();
}
bool CDialog::IsItemEnabled(int id) const {
  QWidget* item = m_impl->Item(id);
  return item && item->isEnabled();
}
int CDialog::GetCheck(int id) const {
  auto* box = qobject_cast<QCheckBox*>(m_impl->Item(id));
  return box && box->isChecked() ? 1 : 0;
}
void CDialog::SetCheck(int id, int state) {
  if (auto* box = qobject_cast<QCheckBox*>(m_impl->Item(id))) box->setChecked(state != 0);
}
void CDialog::GotoDlgCtrl(int id) {
  QWidget* item = m_impl->Item(id);
  if (item && item->isEnabled()) item->setFocus(Qt::OtherFocusReason);
}
int CDialog::GetFocusItem() const {
  const QWidget* widget = m_impl->m_widget;
  const QWidget* focus = widget ? widget->focusWidget() : nullptr;
  if (!focus) return 0;
  for (const auto& [id, item] : m_impl->m_items)
    if (item == focus) return id;
  return 0;
}
Rect CDialog::GetItemClientRect(int id) const {
  QWidget* item = m_impl->Item(id);
  if (!item) return {};
  const QRect g = item->geometry();
  return Rect{g.left(), g.top(), g.left() + g.width(), g.top() + g.height()};
}
void CDialog::MoveItem(int id, const Rect& rect, bool repaint) {
  QWidget* item = m_impl->Item(id);
  if (!item) return;
  item->setGeometry(rect.left, rect.top, rect.Width(), rect.Height());
  if (repaint) item->update();
}
void CDialog::SetProgressRange(int id, std::uint16_t lower, std::uint16_t upper) {
  // The 16-bit bounds are signed to the control, as PBM_SETRANGE's are.
  if (auto* bar = qobject_cast<QProgressBar*>(m_impl->Item(id)))
    bar->setRange(static_cast<std::int16_t>(lower), static_cast<std::int16_t>(upper));
}
void CDialog::SetProgressPos(int id, int position) {
  if (auto* bar = qobject_cast<QProgressBar*>(m_impl->Item(id)))
    bar->setValue(std::clamp(position, bar->minimum(), bar->maximum()));
}
int CDialog::GetProgressPos(int id) const {
  auto* bar = qobject_cast<QProgressBar*>(m_impl->Item(id));
  return bar ? bar->value() : 0;
}
std::pair<int, int> CDialog::GetProgressRange(int id) const {
  auto* bar = qobject_cast<QProgressBar*>(m_impl->Item(id));
  return bar ? std::pair{bar->minimum(), bar->maximum()} : std::pair{0, 0};
}

bool CDialog::AddItem(const RuntimeControl& c) {
  QWidget* widget = m_impl->m_widget;
  if (!widget || m_impl->Item(c.id)) return false;
  const QRect geometry(c.rect.left, c.rect.top, c.rect.Width(), c.rect.Height());
  QWidget* item = m_impl->MakeItem(widget, c.id, c.kind, FromLocal(c.text), geometry, c.style, 0);
  if (c.style & kTabStop) {
    if (m_impl->m_lastTabStop) QWidget::setTabOrder(m_impl->m_lastTabStop, item);
    if (!m_impl->m_firstTabStop) m_impl->m_firstTabStop = item;
    m_impl->m_lastTabStop = item;
  }
  return true;
}

void CDialog::SetItemFont(int id, int pixelHeight, bool bold) {
  QWidget* item = m_impl->Item(id);
  if (!item || !m_impl->m_widget) return;
  QFont font = m_impl->m_widget->font();
  if (pixelHeight > 0) font.setPixelSize(pixelHeight);
  font.setBold(bold);
  item->setFont(font);
}

void CDialog::SetItemColors(int id, const ItemColors& colors) {
  QWidget* item = m_impl->Item(id);
  if (!item) return;
  m_impl->m_colors[id] = colors;
  QPalette palette = m_impl->m_widget->palette();
  if (colors.background != kDefaultColor)
    palette.setColor(QPalette::Window, QColor::fromRgb(colors.background));
  if (colors.foreground != kDefaultColor) {
    palette.setColor(QPalette::WindowText, QColor::fromRgb(colors.foreground));
    palette.setColor(QPalette::ButtonText, QColor::fromRgb(colors.foreground));
  }
  item->setAutoFillBackground(colors.background != kDefaultColor);
  item->setPalette(palette);
}

ItemColors CDialog::GetItemColors(int id) const {
  auto it = m_impl->m_colors.find(id);
  return it == m_impl->m_colors.end() ? ItemColors{} : it->second;
}

void CDialog::SetClientSize(int width, int height) {
  if (m_impl->m_widget) m_impl->m_widget->setFixedSize(width, height);
}

std::uintptr_t CDialog::SetTimer(std::uintptr_t id, unsigned periodMs) {
  if (!m_impl->m_widget || id == 0) return 0;
  QTimer*& timer = m_impl->m_timers[id];
  if (!timer) {
    timer = new QTimer(m_impl->m_widget);
    timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer, &QTimer::timeout, m_impl->m_widget, [this, id] { SendMessage(WM_TIMER, id, 0); });
  }
  timer->start(static_cast<int>(periodMs));
  return id;
}

bool CDialog::KillTimer(std::uintptr_t id) {
  auto it = m_impl->m_timers.find(id);
  if (it == m_impl->m_timers.end()) return false;
  it->second->stop();
  delete it->second;
  m_impl->m_timers.erase(it);
  return true;
}

bool CDialog::PostMessage(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) {
  std::lock_guard lock(m_impl->m_postMutex);
  if (!m_impl->m_mailbox) return false;
  QCoreApplication::postEvent(m_impl->m_mailbox, new PostedMessageEvent(Msg{message, wParam, lParam}));
  return true;
}

// ---- testing hooks -----------------------------------------------------------

namespace testing {
QWidget* DialogWidget(const CDialog& dialog) { return dialog.GetImpl()->m_widget; }
QWidget* ItemWidget(const CDialog& dialog, int id) { return dialog.GetImpl()->Item(id); }
void SetModalStartedHook(std::function<void(CDialog&)> hook) { ModalStartedHook() = std::move(hook); }
}  // namespace testing

}  // namespace platform
