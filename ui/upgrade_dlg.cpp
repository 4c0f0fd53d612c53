#include "ui/upgrade_dlg.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "device/device.h"
#include "flow/messages.h"
#include "flow/record.h"
#include "flow/selection.h"
#include "platform/mbcs.h"
#include "platform/path.h"
#include "platform/signals.h"
#include "station/journal.h"
#include "station/paths.h"
#include "station/settings.h"
#include "ui/dialog_template.h"

using namespace platform;

CDevice* g_pDevice = nullptr;
int g_nDeviceCount = 0;

namespace {

constexpr std::uintptr_t kProgressTimerId = 1;
constexpr unsigned kProgressTimerPeriodMs = 500;

template <auto Handler>
std::intptr_t Invoke(CDialog& dialog, const Msg& msg) {
  auto& dlg = static_cast<CUpgradeDlg&>(dialog);
  if constexpr (requires { (dlg.*Handler)(msg.wParam, msg.lParam); }) {
    return (dlg.*Handler)(msg.wParam, msg.lParam);
  } else if constexpr (requires { (dlg.*Handler)(msg.wParam); }) {
    (dlg.*Handler)(msg.wParam);
    return 0;
  } else {
    (dlg.*Handler)();
    return 0;
  }
}

const std::array<MessageMapEntry, 7> kMessageMap{{
    {WM_DESTROY, 0, 0, &Invoke<&CUpgradeDlg::OnDestroy>},
    {WM_TIMER, 0, 0, &Invoke<&CUpgradeDlg::OnTimer>},
    {WM_COMMAND, IDC_FIRMWARE_FILE, BN_CLICKED, &Invoke<&CUpgradeDlg::OnBnClickedFirmwareFile>},
    {WM_COMMAND, IDC_UPGRADE, BN_CLICKED, &Invoke<&CUpgradeDlg::OnBnClickedUpgrade>},
    {WM_COMMAND, IDC_SHOW_FULL_PATH, BN_CLICKED, &Invoke<&CUpgradeDlg::OnBnClickedShowFullPath>},
    {WM_UPGRADE_DONE, 0, 0, &Invoke<&CUpgradeDlg::OnUpgradeDone>},
    {WM_STOP_SIGNAL, 0, 0, &Invoke<&CUpgradeDlg::OnStopSignal>},
}};

}  // namespace

CUpgradeDlg::CUpgradeDlg(CWnd* pParent) : CDialog(UpgradeDialogTemplate(), pParent) {}

CUpgradeDlg::~CUpgradeDlg() { JoinWorker(); }

std::span<const MessageMapEntry> CUpgradeDlg::GetMessageMap() const { return kMessageMap; }

void CUpgradeDlg::DoDataExchange(CDataExchange* pDX) {
  DDX_Text(pDX, IDC_FILE_PATH, m_strShownPath);
  DDX_Control(pDX, IDC_STATUS, m_ctrlStatus);
  DDX_Control(pDX, IDC_PROGRESS, m_ctrlProgress);
}

bool CUpgradeDlg::PreTranslateMessage(const Msg& msg) {
  // Enter must not press Exit or the focused button, Escape must not
  // cancel: an operator's stray key never ends or starts anything.
  if (msg.message == WM_KEYDOWN && (msg.wParam == VK_RETURN || msg.wParam == VK_ESCAPE)) return true;
  return CDialog::PreTranslateMessage(msg);
}

void CUpgradeDlg::UpdateShownPath() {
  if (GetCheck(IDC_SHOW_FULL_PATH)) {
    m_strShownPath = m_strFilePath;
    return;
  }
  // The file name follows the last separator of the system's paths ('\\'
  // or '/' on Windows, '/' alone on Linux, where a backslash belongs to the
  // name). The search walks whole characters: a 0x5C trail byte of a
  // double-byte character is no separator.
  const int i = FindLastPathSeparator(m_strFilePath);
  m_strShownPath = i >= 0 ? m_strFilePath.substr(static_cast<std::size_t>(i) + 1) : m_strFilePath;
}

void CUpgradeDlg::OnBnClickedShowFullPath() {
  UpdateShownPath();
  UpdateData(false);
}

void CUpgradeDlg::CompactLayout() {
  const int top = GetItemClientRect(IDC_INFO_GROUP).top;
  int d = top - 50;
  if (d < 0) d = top - 40;
  for (int id : {IDC_INFO_GROUP, IDC_HWID_LABEL, IDC_FIRMWARE_LABEL, IDC_HWID, IDC_FIRMWARE_VERSION,
                 IDC_UPGRADE, IDC_STATUS, IDC_PROGRESS, IDC_PASS, IDC_FAIL, IDOK}) {
    Rect r = GetItemClientRect(id);
    MoveItem(id, Rect{r.left, r.top - d, r.right, r.bottom - d}, true);
  }
}

void CUpgradeDlg::ParseFirmwareImage() {
  if (!m_bFromResource) UpdateShownPath();
  const flow::ImageCheck check = m_run->CheckImage(m_Image, m_nImageLen, m_Info);
  if (check.header.found) {
    SetItemText(IDC_HWID, check.header.hwIdText);
    SetItemText(IDC_FIRMWARE_VERSION, check.header.firmwareText);
  }
  if (check.failure == flow::Failure::None) {
    EnableItem(IDC_UPGRADE, true);
  } else {
    m_strStatus = flow::WindowStatusText(check.failure);
    m_bReady = 0;
    m_eNotReady = check.failure;
    SetItemText(IDC_HWID, m_strStatus);
  }
  UpdateData(false);
}

bool CUpgradeDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  // From here on a signal reaches the window as a message, in its turn.
  m_bSignalWatch = StartSignalWatch([this](StopSignal) { PostMessage(WM_STOP_SIGNAL, 0, 0); });

  flow::Plan plan;
  flow::AttemptSettings& settings = plan.settings;
  settings.frontEnd = "window";
  settings.modelCheck = flow::ModelCheck::Off;
  settings.journalPath = DefaultJournalPath();
  settings.start = m_startTime;
  // The window has no options: its station and operator tags, and the
  // fixture's slots, come from its settings file.
  const StationSettings station = ReadStationSettings(g_strIniPath);
  settings.slotMap = station.slotMap;
  settings.tags = station.tags;
  // The station's approved images bind the window too; its version policy
  // is the command line's (the operator chooses the board's image here).
  settings.approvedImages = station.approvedImages;
  plan.checkVersion = false;
  // A controller that is there but cannot be opened is not "no
  // controller": the journal says what to fix, and which one it is.
  plan.nameInaccessible = true;
  for (const std::string& line : station.ignored)
    std::fprintf(stderr, "fwupgrade: %s: %s; left out\n", g_strIniPath.c_str(), line.c_str());
  m_run = std::make_unique<flow::Run>(std::move(plan), static_cast<flow::RunObserver&>(*this));

  // The one record of the process, the first accepted controller.
  g_pDevice = &g_Device[0];
  flow::SelectionRequest request;
  request.first = true;
  request.records = g_Device;
  request.maximum = 1;
  const bool chosen = m_run->Select(request) == flow::RunEnd::Chosen;
  g_nDeviceCount = m_run->Chosen().count;
  bool busy = false;
  if (chosen) {
    // Open, identify, close, under the controller's lock; a controller
    // whose lock is held or cannot be had is not sent a report and leaves
    // its sizes unset. The window's texts stay as they are; the station's
    // log of errors (and the journal) learn what keeps the lock.
    const flow::Outcome start = m_run->Identify();
    busy = start.failure == flow::Failure::ControllerBusy || start.failure == flow::Failure::LockFailed;
    if (busy) {
      std::fprintf(stderr, "fwupgrade: %s: %s (%s)\n", flow::MessageText(start).c_str(),
                   flow::ErrorDetail(start).c_str(), g_pDevice->m_strDevicePath.c_str());
    }
  } else if (!m_run->Chosen().inaccessible.empty()) {
    const flow::Inaccessible& n = m_run->Chosen().inaccessible.front();
    std::fprintf(stderr, "fwupgrade: %s: %s\n", n.path.c_str(), flow::AccessAdvice(n.status).c_str());
  }
  if (!chosen || busy || g_pDevice->m_nFirmwareSize <= 0) {
    PostMessage(WM_CLOSE, 0, 0);
    return true;
  }

  m_bReady = 1;
  m_nWriteResult = 0;
  m_bFromResource = static_cast<int>(ReadImageSourceSetting());

  m_ctrlProgress.ShowWindow(SW_HIDE);
  m_ctrlProgress.SetRange(0, static_cast<std::uint16_t>(m_run->Record().packetsTotal));
  m_ctrlProgress.SetPos(0);

  m_ctrlStatus.ShowWindow(SW_HIDE);
  ShowItem(IDC_PASS, SW_HIDE);
  ShowItem(IDC_FAIL, SW_HIDE);
  EnableItem(IDC_UPGRADE, false);

  if (m_bFromResource) {
    ShowItem(IDC_SHOW_FULL_PATH, SW_HIDE);
    ShowItem(IDC_FILE_PATH, SW_HIDE);
    ShowItem(IDC_FIRMWARE_FILE, SW_HIDE);
    const flow::Failure loaded = m_run->LoadImage(flow::ImageSource::Stored, {}, m_Image, m_nImageLen);
    if (loaded == flow::Failure::None) {
      ParseFirmwareImage();
    } else {
      m_strStatus = flow::WindowStatusText(loaded);
      m_bReady = 0;
      m_eNotReady = loaded;
    }
    CompactLayout();
  }
  return true;
}

void CUpgradeDlg::OnBnClickedFirmwareFile() {
  CFileDialog dialog(true, nullptr, nullptr, OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT,
                     "Firmware File (*.bin)|*.bin|All File (*.*)|*.*|", this);
  dialog.m_strTitle = "Load Firmware File";
  if (dialog.DoModal() != IDOK) return;

  const std::string path = dialog.GetPathName();
  const flow::Failure loaded = m_run->LoadImage(flow::ImageSource::File, path, m_Image, m_nImageLen);
  if (loaded == flow::Failure::None) {
    m_strFilePath = path;
    ParseFirmwareImage();
    return;
  }
  m_strStatus = flow::WindowStatusText(loaded);
  m_bReady = 0;
  m_eNotReady = loaded;
  if (loaded == flow::Failure::FileNotAssigned) return;
  // Cannot open or too short: the run has failed, and no file is in use.
  m_strFilePath.clear();
  m_strShownPath.clear();
}

void CUpgradeDlg::OnBnClickedUpgrade() {
  EnableItem(IDOK, false);
  if (!m_bFromResource) {
    EnableItem(IDC_SHOW_FULL_PATH, false);
    EnableItem(IDC_FIRMWARE_FILE, false);
  }
  EnableItem(IDC_UPGRADE, false);
  ShowItem(IDC_PASS, SW_HIDE);
  ShowItem(IDC_FAIL, SW_HIDE);
  m_ctrlProgress.ShowWindow(SW_SHOW);
  m_ctrlProgress.SetPos(0);
  g_pDevice->m_wProgress.store(0, std::memory_order_relaxed);
  m_nToldProgress.store(0, std::memory_order_relaxed);

  if (!m_bReady) {
    // The failure shown is the one that decided the run, also when an
    // image loaded later was accepted.
    if (m_eNotReady != flow::Failure::None) {
      flow::Outcome decided;
      decided.failure = m_eNotReady;
      m_run->SetOutcome(decided);
    }
    PostMessage(WM_UPGRADE_DONE, 0, 0);
    return;
  }
  m_nTimerID = SetTimer(kProgressTimerId, kProgressTimerPeriodMs);
  m_bReady = 0;
  // The operator's consent: the checks and any gate of the plan, then the
  // write on the run's worker. One run per window: the button that
  // started it never comes back, so there is never a second worker.
  if (!m_run->Proceed(m_Info) || !m_run->StartWorker([this] { UpgradeThreadProc(this); })) {
    // Nothing was sent: the run has failed (no thread, or refused before
    // the write).
    m_strStatus = flow::WindowStatusText(m_run->OutcomeSoFar().failure);
    PostMessage(WM_UPGRADE_DONE, 0, 0);
    return;
  }
  m_bWorkerStarted = true;
}

unsigned CUpgradeDlg::UpgradeThreadProc(CUpgradeDlg* pDlg) {
  if (pDlg == nullptr) return 1;
  // Reopen, check it is the identified controller, read the configuration,
  // merge the calibration, write, close; the run tells the window how it
  // ended (OnStepDone), still on this thread.
  pDlg->m_run->Write(&pDlg->m_Image);
  return 0;
}

void CUpgradeDlg::OnStep(flow::Run&, flow::Step step) {
  if (step == flow::Step::Write) m_bShowProgress.store(true);
}

void CUpgradeDlg::OnProgress(flow::Run&, int written, int) {
  m_nToldProgress.store(written, std::memory_order_relaxed);
}

void CUpgradeDlg::OnStepDone(flow::Run&, flow::Step step, const flow::Outcome& outcome, const RunRecord&) {
  if (step != flow::Step::Write) return;
  m_bShowProgress.store(false);
  m_nWriteResult = outcome.Passed() ? 1 : 0;
  m_bReady = outcome.Passed() ? 1 : 0;
  if (!outcome.Passed()) m_strStatus = flow::WindowStatusText(outcome.failure);
  PostMessage(WM_UPGRADE_DONE, 0, 0);
}

void CUpgradeDlg::OnTimer(std::uintptr_t /*nIDEvent*/) {
  // The bar shows what the run told, while the write has the controller.
  if (m_bShowProgress.load()) m_ctrlProgress.SetPos(m_nToldProgress.load(std::memory_order_relaxed));
}

std::intptr_t CUpgradeDlg::OnUpgradeDone(std::uintptr_t, std::intptr_t) {
  KillTimer(m_nTimerID);
  // The worker's last act was the post that brought us here.
  JoinWorker();
  m_ctrlProgress.ShowWindow(SW_HIDE);
  m_ctrlStatus.SetWindowText(m_strStatus);
  m_ctrlStatus.ShowWindow(SW_SHOW);
  ShowItem(m_bReady ? IDC_PASS : IDC_FAIL, SW_SHOW);
  EnableItem(IDOK, true);
  // Upgrade had the focus and is disabled for good: without this no
  // control has it, and Space on Exit is the keyboard's only way out.
  GotoDlgCtrl(IDOK);
  UpdateData(false);
  // The result is shown: the journal's final record (and the system log's)
  // says it now, whether or not the window is left open. The result line
  // keeps its key from the window's closing (OnDestroy).
  if (m_run) {
    if (m_bStopHeld || SignalArrived()) m_run->NoteSignal(SignalName(FirstSignal()));
    m_run->Conclude();
  }
  if (m_bStopHeld) OnOK();  // the held stop request, now that the write is over
  return 1;
}

std::intptr_t CUpgradeDlg::OnStopSignal(std::uintptr_t, std::intptr_t) {
  if (IsWriting()) {
    m_bStopHeld = true;
    return 0;
  }
  OnOK();
  return 0;
}

void CUpgradeDlg::OnDestroy() {
  // Exit stays disabled and outside close requests are refused while the
  // worker runs, so it has finished by now; joining makes that certain.
  JoinWorker();
  if (m_bSignalWatch) StopSignalWatch();
  m_bSignalWatch = false;
  if (!m_run) return;
  if (m_bStopHeld || SignalArrived()) m_run->NoteSignal(SignalName(FirstSignal()));
  // Releases the controller's lock, writes the result line (Pass exactly
  // when m_nWriteResult is 1: a write that returned 1) and the journal record.
  m_run->Finish();
}

void CUpgradeDlg::OnEnd(flow::Run&, const RunRecord& record, bool journaled) {
  if (!record.logWritten)
    std::fprintf(stderr, "fwupgrade: the result line could not be written: %s\n", record.logProblem.c_str());
  if (!journaled)
    std::fprintf(stderr, "fwupgrade: the run's record could not be added to %s: %s\n",
                 DefaultJournalPath().c_str(), record.journalProblem.c_str());
}

void CUpgradeDlg::JoinWorker() {
  if (m_run) m_run->JoinWorker();
  m_bWorkerStarted = false;
}
