// CUpgradeDlg: the program's one window. It finds and identifies the
// controller when it opens, loads the firmware image (stored in the program
// or chosen by the operator), writes it from a worker thread while a timer
// moves the progress bar, shows Pass or Fail, and logs the result when it is
// destroyed. The steps are a run of the upgrade core (flow/run.h) whose
// stages the window calls at the operator's clicks (the Upgrade click is its
// consent to the write) and watches: it is the run's observer, and shows
// only what it is told.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "firmware/image.h"
#include "firmware/info_header.h"
#include "flow/run.h"
#include "platform/dialog.h"

class CDevice;

// Posted once per attempt by the worker, or by the Upgrade command when the
// attempt ends at once.
inline constexpr std::uint32_t WM_UPGRADE_DONE = platform::WM_USER + 2;
// Posted by the signal watch when SIGINT, SIGTERM or SIGHUP arrives.
inline constexpr std::uint32_t WM_STOP_SIGNAL = platform::WM_USER + 3;

extern CDevice* g_pDevice;
extern int g_nDeviceCount;

class CUpgradeDlg : public platform::CDialog, private flow::RunObserver {
 public:
  explicit CUpgradeDlg(platform::CWnd* pParent = nullptr);
  ~CUpgradeDlg() override;

  // Members, in declaration order.
  std::int32_t m_nImageLen = 0;
  ImageBuffer m_Image{};
  int m_bReady = 0;
  // The failure that cleared m_bReady, the one the status then shows.
  flow::Failure m_eNotReady = flow::Failure::None;
  std::string m_strStatus;
  int m_nWriteResult = 0;
  int m_bFromResource = 0;
  platform::CStatic m_ctrlStatus;
  platform::CProgressCtrl m_ctrlProgress;
  std::string m_strShownPath;
  std::string m_strFilePath;
  FirmwareInfo m_Info;
  std::uintptr_t m_nTimerID = 0;

  // Handlers and operations.
  bool OnInitDialog() override;
  void OnDestroy();
  void OnTimer(std::uintptr_t nIDEvent);
  void OnBnClickedFirmwareFile();
  void OnBnClickedUpgrade();
  void OnBnClickedShowFullPath();
  std::intptr_t OnUpgradeDone(std::uintptr_t wParam, std::intptr_t lParam);
  // A stop request from outside (a signal): held while the worker writes,
  // since a half-written controller is worse than any failed run, and
  // otherwise ends the window as Exit does.
  std::intptr_t OnStopSignal(std::uintptr_t wParam, std::intptr_t lParam);
  void ParseFirmwareImage();
  void UpdateShownPath();
  void CompactLayout();

  // The worker's body; returns the thread's exit code.
  static unsigned UpgradeThreadProc(CUpgradeDlg* pDlg);

  // True between the start of the worker and the completion message.
  bool IsWriting() const { return m_bWorkerStarted; }

 protected:
  void DoDataExchange(platform::CDataExchange* pDX) override;
  bool PreTranslateMessage(const platform::Msg& msg) override;
  std::span<const platform::MessageMapEntry> GetMessageMap() const override;

 private:
  void JoinWorker();
  // What the run tells the window: the write's start, its packets and its
  // end (on the worker) and the run's end (its journal record).
  void OnStep(flow::Run& run, flow::Step step) override;
  void OnStepDone(flow::Run& run, flow::Step step, const flow::Outcome& outcome,
                  const RunRecord& record) override;
  void OnProgress(flow::Run& run, int written, int total) override;
  void OnEnd(flow::Run& run, const RunRecord& record, bool journaled) override;

  // The run: the controller's lock from the identification at start to
  // the close after the write, who it was, the worker, and the record.
  std::unique_ptr<flow::Run> m_run;
  std::chrono::steady_clock::time_point m_startTime = std::chrono::steady_clock::now();
  // The packets the run has told while the controller is open for the
  // write; the timer shows them.
  std::atomic<int> m_nToldProgress{0};
  std::atomic<bool> m_bShowProgress{false};
  bool m_bWorkerStarted = false;
  bool m_bStopHeld = false;
  bool m_bSignalWatch = false;
};
