; The per-user Quenmark installer. Built by packaging/pack-windows, which passes VERSION,
; SOURCE (the laid-out install folder), ICON, OUTFILE and, for a signed release, SIGN (the
; command that signs a program in place).
Unicode true
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel user
SetCompressor /SOLID lzma

!include WinMessages.nsh

!define PRODUCT "Quenmark"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Quenmark"

Name "${PRODUCT}"
BrandingText "${PRODUCT} ${VERSION}"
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
  !uninstfinalize '"${SIGN}" "%1" Uninstall.exe' = 0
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

; Asks each running launcher of this install to stop and waits up to 10 s until its program
; can be written, that is until every one has ended (a launcher ends its server before it
; ends). The request is WM_CLOSE to the launcher's hidden watcher window, as taskkill without
; /F would send it, but only to windows whose process runs this install's Quenmark.exe: a
; portable copy running from another folder is left alone. A launcher that is still running
; after 10 s stops the setup before anything is touched. A folder without Quenmark.exe has
; nothing to wait for.
!macro StopRunning un
; LongPath PATH: the path's full form with long names (a launcher started through an 8.3 name
; is still this install's), or the path as it was when that cannot be had.
Function ${un}LongPath
  Exch $0
  Push $1
  Push $2
  GetFullPathName $0 $0
  System::Call 'kernel32::GetLongPathNameW(w r0, w .r1, i ${NSIS_MAX_STRLEN}) i .r2'
  IntCmp $2 0 keep
  IntCmp $2 ${NSIS_MAX_STRLEN} keep 0 keep
  StrCpy $0 $1
  keep:
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

Function ${un}StopRunning
  IfFileExists "$INSTDIR\Quenmark.exe" 0 done
  GetFullPathName $R9 "$INSTDIR\Quenmark.exe"
  Push $R9
  Call ${un}LongPath
  Pop $R9
  StrCpy $R0 0
  next_window:
    FindWindow $R0 "QuenmarkWatcher" "" 0 $R0
    StrCmp $R0 0 asked
    System::Call 'user32::GetWindowThreadProcessId(p R0, *i 0 R1)'
    ; PROCESS_QUERY_LIMITED_INFORMATION: enough to read the image path of a process of ours.
    System::Call 'kernel32::OpenProcess(i 0x1000, i 0, i R1) p .R2'
    IntPtrCmp $R2 0 next_window
    StrCpy $R3 ""
    System::Call 'kernel32::QueryFullProcessImageNameW(p R2, i 0, w .R3, *i ${NSIS_MAX_STRLEN}) i .R4'
    System::Call 'kernel32::CloseHandle(p R2)'
    IntCmp $R4 0 next_window
    Push $R3
    Call ${un}LongPath
    Pop $R3
    ; StrCmp ignores case, as Windows paths do.
    StrCmp $R3 $R9 0 next_window
    System::Call 'user32::PostMessageW(p R0, i ${WM_CLOSE}, p 0, p 0)'
    Goto next_window
  asked:
  StrCpy $1 0
  wait:
    ClearErrors
    FileOpen $2 "$INSTDIR\Quenmark.exe" a
    IfErrors busy
    FileClose $2
    Goto done
  busy:
    IntOp $1 $1 + 1
    IntCmp $1 50 still_running
    Sleep 200
    Goto wait
  still_running:
    MessageBox MB_OK|MB_ICONSTOP "Quenmark is still running from $INSTDIR and did not stop within 10 seconds. Close it and try again." /SD IDOK
    Abort
  done:
FunctionEnd
!macroend
!insertmacro StopRunning ""
!insertmacro StopRunning "un."

; FindHeld FOLDER: sets $R8 to the first file under FOLDER that another program has open (it
; cannot be opened for deletion without sharing it: a running program, an open document), or
; to "" when there is none. Such a file stops the folder from being moved or removed.
!macro FindHeld un
Function ${un}FindHeld
  Exch $R0
  Push $R1
  Push $R2
  Push $R3
  StrCpy $R8 ""
  ClearErrors
  FindFirst $R1 $R2 "$R0\*.*"
  IfErrors done
  entry:
    StrCmp $R2 "" done
    StrCmp $R2 "." next_entry
    StrCmp $R2 ".." next_entry
    IfFileExists "$R0\$R2\*.*" 0 file
      Push "$R0\$R2"
      Call ${un}FindHeld
      StrCmp $R8 "" next_entry done
    file:
      StrCpy $R3 "$R0\$R2"
      ; DELETE access, no sharing, OPEN_EXISTING.
      System::Call 'kernel32::CreateFileW(w R3, i 0x10000, i 0, p 0, i 3, i 0, p 0) p .R3'
      IntPtrCmp $R3 -1 held
      System::Call 'kernel32::CloseHandle(p R3)'
      Goto next_entry
    held:
      StrCpy $R8 "$R0\$R2"
      Goto done
  next_entry:
    FindNext $R1 $R2
    Goto entry
  done:
  FindClose $R1
  Pop $R3
  Pop $R2
  Pop $R1
  Pop $R0
FunctionEnd
!macroend
!insertmacro FindHeld ""
!insertmacro FindHeld "un."

; MoveAside: moves app\ and runtime\ of the install at $INSTDIR to app.replaced\ and
; runtime.replaced\, or, when a file in them is still held after 2 s of retries (a server that
; has not quite ended, an editor, a scanner), leaves both where they were and sets $R8 to that
; file. Windows also refuses to rename a folder with a file in use inside; a rename that fails
; puts back what was moved. Nothing is deleted here: the old folders go only once their
; replacement is in place.
!macro MoveAside un
Function ${un}MoveAside
  ; What an interrupted run may have left.
  RMDir /r "$INSTDIR\app.replaced"
  RMDir /r "$INSTDIR\runtime.replaced"
  StrCpy $1 0
  try:
    Push "$INSTDIR\app"
    Call ${un}FindHeld
    StrCmp $R8 "" 0 retry
    Push "$INSTDIR\runtime"
    Call ${un}FindHeld
    StrCmp $R8 "" 0 retry
    IfFileExists "$INSTDIR\app\*.*" 0 app_moved
      ClearErrors
      Rename "$INSTDIR\app" "$INSTDIR\app.replaced"
      IfErrors 0 app_moved
      StrCpy $R8 "$INSTDIR\app"
      Goto retry
    app_moved:
    IfFileExists "$INSTDIR\runtime\*.*" 0 moved
      ClearErrors
      Rename "$INSTDIR\runtime" "$INSTDIR\runtime.replaced"
      IfErrors 0 moved
      StrCpy $R8 "$INSTDIR\runtime"
      IfFileExists "$INSTDIR\app.replaced\*.*" 0 retry
      Rename "$INSTDIR\app.replaced" "$INSTDIR\app"
  retry:
    IntOp $1 $1 + 1
    IntCmp $1 10 done
    Sleep 200
    Goto try
  moved:
    StrCpy $R8 ""
  done:
FunctionEnd
!macroend
!insertmacro MoveAside ""
!insertmacro MoveAside "un."

Section "Quenmark" SecMain
  SectionIn RO
  Call StopRunning
  ; An upgrade replaces app\ and runtime\ instead of merging into them, so the server never
  ; loads a module that the new version dropped. The old folders are moved aside first and
  ; deleted last: a setup that cannot replace them leaves the old install whole. Only over an
  ; install (Quenmark.exe is there): a folder the user picked may hold other things by those
  ; names. The user's data folder is elsewhere and never touched.
  IfFileExists "$INSTDIR\Quenmark.exe" 0 fresh
    Call MoveAside
    StrCmp $R8 "" fresh
    MessageBox MB_OK|MB_ICONSTOP "Could not replace the installed files: $R8 is in use. Nothing was changed. Close the program using it and run the setup again." /SD IDOK
    Abort
  fresh:
  SetOutPath "$INSTDIR"
  File "${SOURCE}\Quenmark.exe"
  SetOutPath "$INSTDIR\runtime"
  File "${SOURCE}\runtime\node.exe"
  SetOutPath "$INSTDIR\app"
  File /r "${SOURCE}\app\*.*"
  SetOutPath "$INSTDIR"
  RMDir /r "$INSTDIR\app.replaced"
  RMDir /r "$INSTDIR\runtime.replaced"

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
  ; Everything stays, the uninstall entry with it, when a file of the install is still in use:
  ; the user can uninstall again once it is let go.
  Call un.MoveAside
  StrCmp $R8 "" 0 held
  Delete "$INSTDIR\Quenmark.exe"
  RMDir /r "$INSTDIR\runtime.replaced"
  RMDir /r "$INSTDIR\app.replaced"
  StrCpy $R8 "$INSTDIR\Quenmark.exe"
  IfFileExists $R8 held
  StrCpy $R8 "$INSTDIR\runtime.replaced"
  IfFileExists "$R8\*.*" held
  StrCpy $R8 "$INSTDIR\app.replaced"
  IfFileExists "$R8\*.*" held
  Delete "$SMPROGRAMS\Quenmark.lnk"
  Delete "$DESKTOP\Quenmark.lnk"
  Delete "$INSTDIR\Uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  ; The user's data stays unless they ask for it to go (never in a silent uninstall).
  IfFileExists "$LOCALAPPDATA\Quenmark\*.*" 0 done
    MessageBox MB_YESNO|MB_ICONQUESTION "Also remove your Quenmark data in $LOCALAPPDATA\Quenmark?" /SD IDNO IDNO done
    RMDir /r "$LOCALAPPDATA\Quenmark"
  done:
  Return
  held:
    MessageBox MB_OK|MB_ICONSTOP "Could not remove $R8: it is in use. Quenmark stays in the list of installed apps: close the program using it and uninstall again." /SD IDOK
    Abort
SectionEnd
