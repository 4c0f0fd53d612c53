// CUpgradeDlg: the program's one window. It finds and identifies the
// controller when it opens, loads the firmware image (stored in the program
// or chosen by the operator), writes it from a worker thread while a timer
// moves the progress bar, shows Pass or Fail, and logs the result when it is
// destroyed. The steps are an attempt of the upgrade core (flow/attempt.h)
// that the window starts at the operator's clicks and watches: it is the
// attempt's observer.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "firmware/image.h"
#include "firmware/info_header.h"
#include "flow/attempt.h"
#include "platform/dialog.h"

class CDevice;

// Posted once per attempt by the worker, or by the Upgrade command when the
// attempt ends at once.
inline constexpr std::uint32_t WM_UPGRADE_DONE = platform::WM_USER + 2;
// Posted by the signal watch when SIGINT, SIGTERM or SIGHUP arrives.
inline constexpr std::uint32_t WM_STOP_SIGNAL = platform::WM_USER + 3;

extern CDevice* g_pDevice;
extern int g_nDeviceCount;

class CUpgradeDlg : public platform::CDialog, private flow::AttemptObserver {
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
  bool IsWriting() const { return m_attempt && m_attempt->WorkerStarted(); }

 protected:
  void DoDataExchange(platform::CDataExchange* pDX) override;
  bool PreTranslateMessage(const platform::Msg& msg) override;
  std::span<const platform::MessageMapEntry> GetMessageMap() const override;

 private:
  void JoinWorker();
  // What the attempt tells the window: the write's end (on the worker) and
  // the attempt's end (its journal record).
  void OnStepDone(flow::Attempt& attempt, flow::Step step, const flow::Outcome& outcome,
                  const RunRecord& record) override;
  void OnEnd(flow::Attempt& attempt, const RunRecord& record, bool journaled) override;

  // The attempt: the controller's lock from the identification at start to
  // the close after the write, who it was, the worker, and the record.
  std::unique_ptr<flow::Attempt> m_attempt;
  std::chrono::steady_clock::time_point m_startTime = std::chrono::steady_clock::now();
  bool m_bStopHeld = false;
  bool m_bSignalWatch = false;
};
