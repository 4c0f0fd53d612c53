// The parts of the dialog framework that no toolkit needs: data exchange,
// the routing table and the base dialog's defaults, the control handles,
// the file chooser's filter text.
// Each backend (platform/qt, platform/windows) adds the windows themselves.
#include "platform/dialog.h"

namespace platform {

bool CDialog::UpdateData(bool saveAndValidate) {
  CDataExchange dx(this, saveAndValidate);
  DoDataExchange(&dx);
  return true;
}

std::intptr_t CDialog::SendMessage(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) {
  const Msg msg{message, wParam, lParam};
  for (const MessageMapEntry& entry : GetMessageMap()) {
    if (entry.message != message) continue;
    if (message == WM_COMMAND && (static_cast<int>(wParam & 0xFFFF) != entry.id ||
                                  static_cast<std::uint16_t>((wParam >> 16) & 0xFFFF) != entry.code))
      continue;
    return entry.invoke(*this, msg);
  }
  // What the base dialog does with what the table does not take.
  switch (message) {
    case WM_COMMAND:
      if ((wParam & 0xFFFF) == static_cast<std::uintptr_t>(IDOK))
        OnOK();
      else if ((wParam & 0xFFFF) == static_cast<std::uintptr_t>(IDCANCEL))
        OnCancel();
      return 0;
    case WM_CLOSE:
      OnCancel();
      return 0;
    case kOutsideCloseRequest:
      if (CanCloseFromOutside()) OnCancel();
      return 0;
    default:
      return 0;
  }
}

bool CDialog::OnInitDialog() {
  UpdateData(false);
  return true;
}
void CDialog::OnOK() {
  UpdateData(true);
  EndDialog(IDOK);
}
void CDialog::OnCancel() { EndDialog(IDCANCEL); }

// ---- controls and data exchange -------------------------------------------

void CControlRef::ShowWindow(int command) {
  if (m_pOwner) m_pOwner->ShowItem(m_nID, command);
}
void CControlRef::SetWindowText(const std::string& text) {
  if (m_pOwner) m_pOwner->SetItemText(m_nID, text);
}
void CProgressCtrl::SetRange(std::uint16_t lower, std::uint16_t upper) {
  if (m_pOwner) m_pOwner->SetProgressRange(m_nID, lower, upper);
}
void CProgressCtrl::SetPos(int position) {
  if (m_pOwner) m_pOwner->SetProgressPos(m_nID, position);
}

void DDX_Text(CDataExchange* pDX, int id, std::string& value) {
  if (pDX->m_bSaveAndValidate)
    value = pDX->m_pDlgWnd->GetItemText(id);
  else
    pDX->m_pDlgWnd->SetItemText(id, value);
}

void DDX_Control(CDataExchange* pDX, int id, CControlRef& control) {
  if (control.m_pOwner) return;  // attached on the first exchange only
  control.m_pOwner = pDX->m_pDlgWnd;
  control.m_nID = id;
}

std::vector<std::pair<std::string, std::string>> ParseFileFilter(const char* filter) {
  std::vector<std::string> fields;
  std::string field;
  for (const char* p = filter ? filter : ""; *p != '\0'; ++p) {
    if (*p == '|') {
      fields.push_back(field);
      field.clear();
    } else {
      field += *p;
    }
  }
  if (!field.empty()) fields.push_back(field);
  std::vector<std::pair<std::string, std::string>> filters;
  for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
    if (fields[i].empty()) break;
    filters.emplace_back(fields[i], fields[i + 1]);
  }
  return filters;
}

}  // namespace platform
