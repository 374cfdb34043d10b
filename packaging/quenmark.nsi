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
; Under the user's own programs folder: no elevation, nothing shared with other users. An
; upgrade goes where the last install went, also when that was a folder the user chose.
InstallDir "$LOCALAPPDATA\Programs\Quenmark"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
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

; Where Quenmark is installed, asks a running copy to stop (the launcher then ends its server)
; and waits up to 10 s until its program can be written, that is until it has ended. taskkill
; without /F closes the launcher's hidden window: a polite request. A folder without
; Quenmark.exe has nothing to wait for.
!macro StopRunning un
Function ${un}StopRunning
  IfFileExists "$INSTDIR\Quenmark.exe" 0 done
  nsExec::Exec '"$SYSDIR\taskkill.exe" /IM Quenmark.exe'
  Pop $0
  StrCpy $1 0
  wait:
    ClearErrors
    FileOpen $2 "$INSTDIR\Quenmark.exe" a
    IfErrors busy
    FileClose $2
    Goto done
  busy:
    IntOp $1 $1 + 1
    IntCmp $1 50 done
    Sleep 200
    Goto wait
  done:
FunctionEnd
!macroend
!insertmacro StopRunning ""
!insertmacro StopRunning "un."

; Removes a folder of the install, retrying for up to 2 s while a file in it is still held
; (a server that has not quite ended). One that cannot go stops the install: merging the new
; files into the old ones could leave the server a stale module.
!macro RemoveInstalled dir
  StrCpy $1 0
  remove_${dir}:
    RMDir /r "$INSTDIR\${dir}"
    IfFileExists "$INSTDIR\${dir}\*.*" 0 removed_${dir}
    IntOp $1 $1 + 1
    IntCmp $1 10 held_${dir} 0 held_${dir}
    Sleep 200
    Goto remove_${dir}
  held_${dir}:
    MessageBox MB_OK|MB_ICONSTOP "Could not replace $INSTDIR\${dir}: a file in it is in use. Close Quenmark and run the setup again." /SD IDOK
    Abort
  removed_${dir}:
!macroend

Section "Quenmark" SecMain
  SectionIn RO
  Call StopRunning
  ; An upgrade replaces app\ and runtime\ instead of merging into them. Only over an install
  ; (Quenmark.exe is there): a folder the user picked may hold other things by those names.
  ; The user's data folder is elsewhere and never touched.
  IfFileExists "$INSTDIR\Quenmark.exe" 0 fresh
    !insertmacro RemoveInstalled app
    !insertmacro RemoveInstalled runtime
  fresh:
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
