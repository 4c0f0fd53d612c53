; The Windows installer of a station: the station folder as `cmake --install`
; lays it out (target fw_windows_installer). Built on Linux with Debian's
; makensis:
;
;   makensis -DVERSION=0.1.0 -DPACKAGE_VERSION_FILE=<version.txt> -DSTATION=<folder> -DOUTDIR=<folder> fwupgrade.nsi
;
; (or -DPACKAGE_VERSION=... in place of the file). Silent install:
; setup.exe /S [/D=<folder>]  (/D last, unquoted).
;
; The programs and their settings go to %ProgramFiles%\fwupgrade, which only
; administrators may change: a folder the station's users could write would
; let any of them replace a program, or the firmware stored inside it, for
; everyone. What the programs write (result logs, journal, lock files) goes
; to %ProgramData%\fwupgrade, which Users may modify, and nowhere else; the
; marker fwupgrade-data.txt beside the programs tells them so. The zip stays
; a portable folder that keeps everything beside the programs.
;
; A reinstall keeps the settings and the data; the uninstaller removes the
; programs and leaves the settings and the data folder.
; A 64-bit installer for the 64-bit programs (and for Wine without its
; 32-bit half).
Target amd64-unicode
SetCompressor /SOLID lzma

!ifndef VERSION
  !error "VERSION is not defined (-DVERSION=x.y.z)"
!endif
!ifdef PACKAGE_VERSION_FILE
  ; The version the build made from the stored image (0.1.0+fw1.0.01.9a8d4aae).
  !define /file PACKAGE_VERSION "${PACKAGE_VERSION_FILE}"
!endif
!ifndef PACKAGE_VERSION
  !define PACKAGE_VERSION "${VERSION}"
!endif
!ifndef STATION
  !error "STATION is not defined (-DSTATION=<the installed station folder>)"
!endif
!ifndef OUTDIR
  !define OUTDIR "."
!endif
!ifndef OUTFILE
  !define OUTFILE "${OUTDIR}/fwupgrade-${PACKAGE_VERSION}-setup.exe"
!endif
; The programs' marker (platform/path.h, kInstalledDataMarker).
!define DATA_MARKER "fwupgrade-data.txt"
; Well-known groups, by SID (their names differ with the language).
!define SID_SYSTEM "*S-1-5-18"
!define SID_ADMINISTRATORS "*S-1-5-32-544"
!define SID_USERS "*S-1-5-32-545"

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\fwupgrade"
; The event source of the programs' records in the Application event log
; (event 1: a write started, 2: a run's end). EventCreate.exe's message
; table shows an event's first string (the record's one-line message) for
; event IDs 1 to 1000; the record itself is the second string and the data.
!define EVENTLOG_KEY "SYSTEM\CurrentControlSet\Services\EventLog\Application\fwupgrade"

Name "fwupgrade ${PACKAGE_VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\fwupgrade"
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

; Sets a folder's access to exactly: full control for SYSTEM and the
; administrators, and $1 for Users, inherited by everything in it; the
; administrators own it. Nothing else stays: not the Authenticated Users'
; Modify that a folder made in C:\ inherits, not the Users' Modify an
; earlier installer granted on the programs, not the creator's rights of a
; folder someone made in ProgramData before the install.
;   $0: the folder   $1: the Users' rights (RX or M)
; icacls is started by its full path: a search by name would look in the
; current folder ($INSTDIR after SetOutPath) before the system's, and an
; earlier install may have left that folder writable by Users.
Function SetFolderAccess
  nsExec::ExecToLog '"$SYSDIR\icacls.exe" "$0" /setowner ${SID_ADMINISTRATORS} /T /C /Q'
  Pop $2
  nsExec::ExecToLog '"$SYSDIR\icacls.exe" "$0" /reset /T /C /Q'
  Pop $2
  nsExec::ExecToLog '"$SYSDIR\icacls.exe" "$0" /inheritance:r /grant:r ${SID_SYSTEM}:(OI)(CI)F ${SID_ADMINISTRATORS}:(OI)(CI)F ${SID_USERS}:(OI)(CI)$1'
  Pop $2
  DetailPrint "Access to $0 (Users: $1): $2"
  StrCmp $2 "0" +2
    Abort "Could not set the access to $0 (icacls: $2)"
FunctionEnd

Section "fwupgrade"
  SetOutPath "$INSTDIR"
  ; The programs' folder is the administrators' before any program lands
  ; in it; Users may read and run.
  StrCpy $0 "$INSTDIR"
  StrCpy $1 "RX"
  Call SetFolderAccess
  File /r /x fwupgrade.ini "${STATION}\*.*"
  ; A station's own settings survive a reinstall.
  SetOverwrite off
  File "${STATION}\fwupgrade.ini"
  SetOverwrite on

  ; The data folder, the only one the station's users may write.
  CreateDirectory "$APPDATA\fwupgrade"
  StrCpy $0 "$APPDATA\fwupgrade"
  StrCpy $1 "M"
  Call SetFolderAccess
  FileOpen $3 "$INSTDIR\${DATA_MARKER}" w
  FileWrite $3 "The programs in this folder keep their result logs, journal and lock files in$\r$\n"
  FileWrite $3 "$APPDATA\fwupgrade (written by the installer; the settings stay here).$\r$\n"
  FileClose $3

  CreateDirectory "$SMPROGRAMS\fwupgrade"
!if /FileExists "${STATION}\fwupgrade.exe"
  CreateShortcut "$SMPROGRAMS\fwupgrade\Firmware Upgrade.lnk" "$INSTDIR\fwupgrade.exe"
!endif
!if /FileExists "${STATION}\fwupgrade-fixture.exe"
  CreateShortcut "$SMPROGRAMS\fwupgrade\Fixture Upgrade.lnk" "$INSTDIR\fwupgrade-fixture.exe"
!endif
  CreateShortcut "$SMPROGRAMS\fwupgrade\Results folder.lnk" "$APPDATA\fwupgrade"
  Delete "$SMPROGRAMS\fwupgrade\Station folder.lnk"

  WriteUninstaller "$INSTDIR\uninstall.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "fwupgrade"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${PACKAGE_VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "the fwupgrade developers"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  WriteRegExpandStr HKLM "${EVENTLOG_KEY}" "EventMessageFile" "%SystemRoot%\System32\EventCreate.exe"
  WriteRegDWORD HKLM "${EVENTLOG_KEY}" "TypesSupported" 7
SectionEnd

Section "Uninstall"
  Delete "$INSTDIR\fwupgrade.exe"
  Delete "$INSTDIR\fwupgrade-cli.exe"
  Delete "$INSTDIR\fwupgrade-fixture.exe"
  Delete "$INSTDIR\*.dll"
  Delete "$INSTDIR\README-STATION.md"
  Delete "$INSTDIR\${DATA_MARKER}"
  Delete "$INSTDIR\uninstall.exe"
  Delete "$SMPROGRAMS\fwupgrade\Firmware Upgrade.lnk"
  Delete "$SMPROGRAMS\fwupgrade\Fixture Upgrade.lnk"
  Delete "$SMPROGRAMS\fwupgrade\Results folder.lnk"
  RMDir "$SMPROGRAMS\fwupgrade"
  ; Only when empty: the settings stay, and the data folder is not touched.
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  ; The events already logged stay in the Application log.
  DeleteRegKey HKLM "${EVENTLOG_KEY}"
SectionEnd
