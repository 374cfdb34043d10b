; The per-user Quenmark installer. Built by packaging/make-release, which passes VERSION,
; SOURCE (the laid-out install folder), ICON, OUTFILE and, for a signed release, SIGN (the
; command that signs a program in place).
Unicode true
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel user
SetCompressor /SOLID lzma

!define PRODUCT "Quenmark"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Quenmark"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
Icon "${ICON}"
UninstallIcon "${ICON}"
; Under the user's own programs folder: no elevation, nothing shared with other users.
InstallDir "$LOCALAPPDATA\Programs\Quenmark"
ShowInstDetails nevershow
ShowUninstDetails nevershow

!ifdef SIGN
  ; The uninstaller is signed before it is packed into the setup, the setup once it is written.
  !uninstfinalize '"${SIGN}" "%1"' = 0
  !finalize '"${SIGN}" "%1"' = 0
!endif

VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "FileDescription" "${PRODUCT} installer"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "Quenmark"

Page components
Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Function .onInit
  SetShellVarContext current
FunctionEnd

Function un.onInit
  SetShellVarContext current
FunctionEnd

; Asks a running Quenmark to stop (the launcher then ends its server) and waits until its files
; can be replaced. taskkill without /F closes the launcher's hidden window: a polite request.
!macro StopRunning un
Function ${un}StopRunning
  nsExec::Exec '"$SYSDIR\taskkill.exe" /IM Quenmark.exe'
  Pop $0
  StrCpy $1 0
  wait:
    ClearErrors
    FileOpen $2 "$INSTDIR\Quenmark.exe" a
    IfErrors 0 free
    IntOp $1 $1 + 1
    IntCmp $1 50 free
    Sleep 200
    Goto wait
  free:
    FileClose $2
FunctionEnd
!macroend
!insertmacro StopRunning ""
!insertmacro StopRunning "un."

Section "Quenmark" SecMain
  SectionIn RO
  Call StopRunning
  SetOutPath "$INSTDIR"
  File "${SOURCE}\Quenmark.exe"
  SetOutPath "$INSTDIR\runtime"
  File "${SOURCE}\runtime\node.exe"
  SetOutPath "$INSTDIR\app"
  File /r "${SOURCE}\app\*.*"
  SetOutPath "$INSTDIR"

  CreateShortcut "$SMPROGRAMS\Quenmark.lnk" "$INSTDIR\Quenmark.exe" "" "$INSTDIR\Quenmark.exe" 0
  WriteUninstaller "$INSTDIR\Uninstall.exe"

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\Quenmark.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section /o "Desktop shortcut" SecDesktop
  CreateShortcut "$DESKTOP\Quenmark.lnk" "$INSTDIR\Quenmark.exe" "" "$INSTDIR\Quenmark.exe" 0
SectionEnd

Section "Uninstall"
  Call un.StopRunning
  Delete "$SMPROGRAMS\Quenmark.lnk"
  Delete "$DESKTOP\Quenmark.lnk"
  Delete "$INSTDIR\Quenmark.exe"
  Delete "$INSTDIR\Uninstall.exe"
  RMDir /r "$INSTDIR\runtime"
  RMDir /r "$INSTDIR\app"
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  ; The user's data stays unless they ask for it to go (never in a silent uninstall).
  IfFileExists "$LOCALAPPDATA\Quenmark\*.*" 0 done
    MessageBox MB_YESNO|MB_ICONQUESTION "Also remove your Quenmark data in $LOCALAPPDATA\Quenmark?" /SD IDNO IDNO done
    RMDir /r "$LOCALAPPDATA\Quenmark"
  done:
SectionEnd
