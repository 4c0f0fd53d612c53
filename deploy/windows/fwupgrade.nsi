; The Windows installer of a station: the station folder as `cmake --install`
; lays it out (target fw_windows_installer), installed into a folder the
; station's users may write, because the programs write their result logs
; beside themselves. Built on Linux with Debian's makensis:
;
;   makensis -DVERSION=0.1.0 -DPACKAGE_VERSION=0.1.0 -DSTATION=<folder> -DOUTFILE=<setup.exe> fwupgrade.nsi
;
; Silent install: setup.exe /S [/D=C:\fwupgrade]  (/D last, unquoted).
; An existing fwupgrade.ini is kept; the uninstaller removes the programs
; and leaves the settings and the result logs.

; A 64-bit installer for the 64-bit programs (and for Wine without its
; 32-bit half).
Target amd64-unicode
SetCompressor /SOLID lzma

!ifndef VERSION
  !error "VERSION is not defined (-DVERSION=x.y.z)"
!endif
!ifndef PACKAGE_VERSION
  !define PACKAGE_VERSION "${VERSION}"
!endif
!ifndef STATION
  !error "STATION is not defined (-DSTATION=<the installed station folder>)"
!endif
!ifndef OUTFILE
  !define OUTFILE "fwupgrade-${PACKAGE_VERSION}-setup.exe"
!endif

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\fwupgrade"

Name "fwupgrade ${PACKAGE_VERSION}"
OutFile "${OUTFILE}"
; Not Program Files: its folders are read-only to users, and the logs go
; beside the programs.
InstallDir "C:\fwupgrade"
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
RequestExecutionLevel admin
ShowInstDetails show

VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "fwupgrade"
VIAddVersionKey "FileDescription" "fwupgrade station installer"
VIAddVersionKey "FileVersion" "${PACKAGE_VERSION}"
VIAddVersionKey "ProductVersion" "${PACKAGE_VERSION}"
VIAddVersionKey "LegalCopyright" "the fwupgrade developers"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Function .onInit
  SetShellVarContext all
FunctionEnd

Function un.onInit
  SetShellVarContext all
FunctionEnd

Section "fwupgrade"
  SetOutPath "$INSTDIR"
  File /r /x fwupgrade.ini "${STATION}\*.*"
  ; A station's own settings survive a reinstall.
  SetOverwrite off
  File "${STATION}\fwupgrade.ini"
  SetOverwrite on

  ; The station's users write the result logs here: Users (S-1-5-32-545)
  ; may modify the folder and what is made in it.
  nsExec::ExecToLog 'icacls "$INSTDIR" /grant *S-1-5-32-545:(OI)(CI)M'
  Pop $0
  DetailPrint "Folder access for Users: $0"

  CreateDirectory "$SMPROGRAMS\fwupgrade"
!if /FileExists "${STATION}\fwupgrade.exe"
  CreateShortcut "$SMPROGRAMS\fwupgrade\Firmware Upgrade.lnk" "$INSTDIR\fwupgrade.exe"
!endif
  CreateShortcut "$SMPROGRAMS\fwupgrade\Station folder.lnk" "$INSTDIR"

  WriteUninstaller "$INSTDIR\uninstall.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "fwupgrade"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${PACKAGE_VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "the fwupgrade developers"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  Delete "$INSTDIR\fwupgrade.exe"
  Delete "$INSTDIR\fwupgrade-cli.exe"
  Delete "$INSTDIR\*.dll"
  Delete "$INSTDIR\README-STATION.md"
  Delete "$INSTDIR\uninstall.exe"
  Delete "$SMPROGRAMS\fwupgrade\Firmware Upgrade.lnk"
  Delete "$SMPROGRAMS\fwupgrade\Station folder.lnk"
  RMDir "$SMPROGRAMS\fwupgrade"
  ; Only when empty: the settings and the result logs stay.
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
