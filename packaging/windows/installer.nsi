; Quillmere desktop for Windows: a per-user installer (no administrator
; rights) into %LOCALAPPDATA%\Programs\Quillmere, with a Start-menu
; shortcut and an uninstaller that leaves the user's settings and profiles.
;
;   makensis -DVERSION=0.2.4 -DSTAGE=<installed layout> -DOUTFILE=<setup.exe> installer.nsi

; 64-bit like the program (and Wine without its 32-bit half runs it).
Target amd64-unicode
!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "FileFunc.nsh"

!define PRODUCT "Quillmere"
!define EXE "bin\quillmere-desktop.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT}"
; The running program's main window (shown or hidden) has this class.
!define WINDOW_CLASS "QuillmereWindow"
; The WebView2 Runtime's client key of Microsoft Edge Update.
!define RUNTIME_CLIENT "Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
!define RUNTIME_PAGE "https://developer.microsoft.com/microsoft-edge/webview2/"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
RequestExecutionLevel user
SetCompressor /SOLID lzma
VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"

Var RuntimeVersion ; empty when the runtime is missing
Var FinishText

!define MUI_FINISHPAGE_RUN "$INSTDIR\${EXE}"
!define MUI_FINISHPAGE_TEXT "$FinishText"
!define MUI_PAGE_CUSTOMFUNCTION_SHOW FinishShow
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; Files of a running program cannot be replaced: ask for it to be quit.
; A silent run cannot ask, so it gives up with status 2.
!macro WAIT_FOR_CLOSE
  ${Do}
    FindWindow $0 "${WINDOW_CLASS}"
    ${If} $0 == 0
      ${Break}
    ${EndIf}
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION \
      "${PRODUCT} is running. Quit it with $\"Quit$\" in its notification-area icon's menu, then choose Retry." \
      /SD IDCANCEL IDRETRY retry
    SetErrorLevel 2
    Quit
    retry:
  ${Loop}
!macroend

; Where the runtime is, as Microsoft's distribution guide tells: the pv value
; of its client key, per machine (seen by 32-bit Edge Update, so under
; WOW6432Node on 64-bit Windows) or per user. No value, an empty one or
; 0.0.0.0 means not installed.
Function FindRuntime
  ReadRegStr $RuntimeVersion HKLM "SOFTWARE\WOW6432Node\${RUNTIME_CLIENT}" "pv"
  ${If} $RuntimeVersion == ""
  ${OrIf} $RuntimeVersion == "0.0.0.0"
    ReadRegStr $RuntimeVersion HKCU "Software\${RUNTIME_CLIENT}" "pv"
  ${EndIf}
  ${If} $RuntimeVersion == "0.0.0.0"
    StrCpy $RuntimeVersion ""
  ${EndIf}
FunctionEnd

; One line of the installation's details, and of the file named by /LOG=
; when the installer was given one (a silent installation shows no details).
!macro REPORT text
  DetailPrint "${text}"
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/LOG=" $R1
  ${IfNot} ${Errors}
    FileOpen $R2 $R1 a
    FileWrite $R2 "${text}$\r$\n"
    FileClose $R2
  ${EndIf}
!macroend

; Without the runtime the program cannot start: do not offer to run it.
Function FinishShow
  ${If} $RuntimeVersion == ""
    SendMessage $mui.FinishPage.Run ${BM_SETCHECK} 0 0
  ${EndIf}
FunctionEnd

Function .onInit
  !insertmacro WAIT_FOR_CLOSE
FunctionEnd

Function un.onInit
  !insertmacro WAIT_FOR_CLOSE
FunctionEnd

Section "Install"
  SetOutPath "$INSTDIR"
  ; The installed layout: bin\ with the program, share\quillmere-desktop\ with Tor
  ; and its transports (tor\obfs4proxy.exe, tor\snowflake-client.exe).
  File /r "${STAGE}\*.*"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortCut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\${EXE}" "" "$INSTDIR\${EXE}" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${EXE}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" "$\"$INSTDIR\uninstall.exe$\""
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" "$\"$INSTDIR\uninstall.exe$\" /S"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PRODUCT}"
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ; In KiB, as "Installed apps" reads it.
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0

  ; Said before the finish page tells the user that all is ready.
  Call FindRuntime
  ${If} $RuntimeVersion == ""
    !insertmacro REPORT "The Microsoft Edge WebView2 Runtime is missing: install it from ${RUNTIME_PAGE}"
    StrCpy $FinishText "${PRODUCT} is installed, but it needs the Microsoft Edge WebView2 Runtime, which this computer lacks.$\r$\n$\r$\nInstall it from ${RUNTIME_PAGE}, then start ${PRODUCT}."
    MessageBox MB_YESNO|MB_ICONEXCLAMATION \
      "${PRODUCT} needs the Microsoft Edge WebView2 Runtime, which this computer lacks.$\n$\nInstall it from ${RUNTIME_PAGE} before you start ${PRODUCT}. Open that page now?" \
      /SD IDNO IDNO +2
    ExecShell "open" "${RUNTIME_PAGE}"
  ${Else}
    !insertmacro REPORT "Microsoft Edge WebView2 Runtime $RuntimeVersion found"
    StrCpy $FinishText "${PRODUCT} is installed.$\r$\n$\r$\nClick Finish to close Setup."
  ${EndIf}
SectionEnd

; The program files only: settings.json (roaming data) and the profiles and
; Tor data (local data) live elsewhere and stay.
Section "Uninstall"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  RMDir /r "$INSTDIR\bin"
  RMDir /r "$INSTDIR\share"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
