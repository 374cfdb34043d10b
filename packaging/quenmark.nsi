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
  ; The setup and the uninstaller unpack System.dll and load it for every System::Call; Smart
  ; App Control blocks unsigned code, so a signed release takes signed copies of the plugins
  ; (pack-windows signs them into PLUGINDIR). Added before any plugin is used, so they are
  ; the ones packed.
  !addplugindir /amd64-unicode "${PLUGINDIR}"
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
  Call WarnOtherAccount
FunctionEnd

; WarnOtherAccount: a setup started with "Run as administrator" by a standard user runs as the
; administrator's account and installs into that account's profile, not the user's. When the
; setup is elevated and its account is not the one that owns the desktop (the shell's process),
; it says so and lets the user stop (Cancel is the default). A silent setup goes on: an
; administrator deploying it knows whose profile it is.
Function WarnOtherAccount
  ; TOKEN_QUERY on our own token; TokenElevation (20) is a DWORD, non-zero when elevated.
  System::Call 'kernel32::GetCurrentProcess() p .r1'
  System::Call 'advapi32::OpenProcessToken(p r1, i 8, *p 0 r2) i .r0'
  IntCmp $0 0 done
  System::Call 'advapi32::GetTokenInformation(p r2, i 20, *i 0 r3, i 4, *i 0) i .r0'
  IntCmp $0 0 close_own
  IntCmp $3 0 close_own
  ; The desktop's owner: the account that runs the shell window.
  System::Call 'user32::GetShellWindow() p .r4'
  IntPtrCmp $4 0 warn
  System::Call 'user32::GetWindowThreadProcessId(p r4, *i 0 r5)'
  System::Call 'kernel32::OpenProcess(i 0x1000, i 0, i r5) p .r5'
  IntPtrCmp $5 0 warn
  System::Call 'advapi32::OpenProcessToken(p r5, i 8, *p 0 r6) i .r0'
  System::Call 'kernel32::CloseHandle(p r5)'
  IntCmp $0 0 warn
  ; TokenUser (1): a TOKEN_USER, whose first field points at the SID.
  System::Alloc 256
  Pop $7
  System::Alloc 256
  Pop $8
  System::Call 'advapi32::GetTokenInformation(p r2, i 1, p r7, i 256, *i 0) i .r0'
  System::Call 'advapi32::GetTokenInformation(p r6, i 1, p r8, i 256, *i 0) i .r9'
  System::Call 'kernel32::CloseHandle(p r6)'
  StrCpy $5 0
  IntCmp $0 0 compared
  IntCmp $9 0 compared
  System::Call '*$7(p .r0)'
  System::Call '*$8(p .r9)'
  System::Call 'advapi32::EqualSid(p r0, p r9) i .r5'
  compared:
  System::Free $7
  System::Free $8
  IntCmp $5 0 warn close_own close_own
  warn:
  System::Call 'advapi32::GetUserNameW(w .r0, *i ${NSIS_MAX_STRLEN}) i .r9'
  IntCmp $9 0 0 +2 +2
  StrCpy $0 "the administrator"
  System::Call 'kernel32::CloseHandle(p r2)'
  MessageBox MB_OKCANCEL|MB_ICONEXCLAMATION|MB_DEFBUTTON2 "This setup runs as administrator, as the account $0. It installs Quenmark for that account only, into $LOCALAPPDATA\Programs, and the Start-menu entry and the data go to that account too: another user signed in here will not have it.$\r$\n$\r$\nTo install Quenmark for yourself, cancel and start the setup without $\"Run as administrator$\"." /SD IDOK IDOK done
  Quit
  close_own:
  System::Call 'kernel32::CloseHandle(p r2)'
  done:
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
  ; Set when a launcher of this install refused the request: user-interface privilege
  ; isolation drops messages to a program that runs as administrator when we do not.
  StrCpy $R7 ""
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
    System::Call 'user32::PostMessageW(p R0, i ${WM_CLOSE}, p 0, p 0) i .R4 ?e'
    Pop $R5
    IntCmp $R4 0 0 next_window next_window
    ; ERROR_ACCESS_DENIED: the window belongs to a program of a higher integrity level.
    StrCmp $R5 5 0 next_window
    StrCpy $R7 "elevated"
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
    StrCmp $R7 "" not_elevated
    MessageBox MB_OK|MB_ICONSTOP "Quenmark is running as administrator from $INSTDIR, and this program, which does not run as administrator, is not allowed to ask it to stop. Close that Quenmark yourself (or sign out and back in) and try again." /SD IDOK
    Abort
  not_elevated:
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

; PutBack: puts back what a run that moved the install aside left in *.replaced: each
; app.replaced, runtime.replaced and Quenmark.exe.replaced replaces what stands in its place
; (the part of a new version that was written before it failed). Only what was moved aside is
; a whole copy, so it is never deleted here; without any *.replaced nothing is touched.
; Quenmark.exe goes back last: it is the first one moved, so a run cut short at any point
; leaves one the next run finds. The error flag is set when something could not be put back.
!macro PutBack un
Function ${un}PutBack
  ; Out of the folders first: Windows does not remove the current folder of a process, and
  ; File leaves it in the one it wrote to last.
  SetOutPath "$TEMP"
  ClearErrors
  IfFileExists "$INSTDIR\app.replaced\*.*" 0 runtime
    RMDir /r "$INSTDIR\app"
    Rename "$INSTDIR\app.replaced" "$INSTDIR\app"
  runtime:
  IfFileExists "$INSTDIR\runtime.replaced\*.*" 0 launcher
    RMDir /r "$INSTDIR\runtime"
    Rename "$INSTDIR\runtime.replaced" "$INSTDIR\runtime"
  launcher:
  IfFileExists "$INSTDIR\Quenmark.exe.replaced" 0 done
    Delete "$INSTDIR\Quenmark.exe"
    Rename "$INSTDIR\Quenmark.exe.replaced" "$INSTDIR\Quenmark.exe"
  done:
FunctionEnd
!macroend
!insertmacro PutBack ""
!insertmacro PutBack "un."

; MoveAside: moves Quenmark.exe, app\ and runtime\ of the install at $INSTDIR to
; Quenmark.exe.replaced, app.replaced\ and runtime.replaced\, or, when a file in the folders is
; still held after 2 s of retries (a server that has not quite ended, an editor, a scanner),
; leaves all three where they were and sets $R8 to that file. Windows also refuses to rename a
; folder with a file in use inside; a rename that fails puts back what was moved. Nothing is
; deleted here: the old files go only once their replacement is in place.
!macro MoveAside un
Function ${un}MoveAside
  StrCpy $1 0
  try:
    Push "$INSTDIR\app"
    Call ${un}FindHeld
    StrCmp $R8 "" 0 retry
    Push "$INSTDIR\runtime"
    Call ${un}FindHeld
    StrCmp $R8 "" 0 retry
    ClearErrors
    Rename "$INSTDIR\Quenmark.exe" "$INSTDIR\Quenmark.exe.replaced"
    StrCpy $R8 "$INSTDIR\Quenmark.exe"
    IfErrors retry
    IfFileExists "$INSTDIR\app\*.*" 0 app_moved
      ClearErrors
      Rename "$INSTDIR\app" "$INSTDIR\app.replaced"
      StrCpy $R8 "$INSTDIR\app"
      IfErrors put_back
    app_moved:
    IfFileExists "$INSTDIR\runtime\*.*" 0 moved
      ClearErrors
      Rename "$INSTDIR\runtime" "$INSTDIR\runtime.replaced"
      StrCpy $R8 "$INSTDIR\runtime"
      IfErrors 0 moved
  put_back:
    Push $R8
    Call ${un}PutBack
    Pop $R8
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

; What an earlier run left: *.replaced beside an install means that run stopped between
; moving the old files aside and deleting them, most likely while the new ones were written
; (a full disk, a file held by a scanner, a setup ended from the Task Manager). The old files
; are the only whole copy, so they go back before anything else happens.
!macro Recover un
Function ${un}Recover
  ; Only over an install: a folder the user picked may hold other things by those names.
  IfFileExists "$INSTDIR\Quenmark.exe.replaced" recover
  IfFileExists "$INSTDIR\Quenmark.exe" 0 done
  IfFileExists "$INSTDIR\app.replaced\*.*" recover
  IfFileExists "$INSTDIR\runtime.replaced\*.*" recover done
  recover:
  Call ${un}PutBack
  IfErrors 0 done
  MessageBox MB_OK|MB_ICONSTOP "An earlier setup left the previous version of Quenmark in $INSTDIR\*.replaced, and it could not be put back. Nothing was changed. Close any program using files in $INSTDIR and try again." /SD IDOK
  Abort
  done:
FunctionEnd
!macroend
!insertmacro Recover ""
!insertmacro Recover "un."

; A setup that fails once the old files are aside (a file that cannot be written, then Abort;
; an Abort of our own) puts them back, so the old install stays whole and working.
Function .onInstFailed
  Call PutBack
FunctionEnd

Section "Quenmark" SecMain
  SectionIn RO
  Call Recover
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
  ; A file that cannot be written asks Abort, Retry or Ignore (a silent setup aborts). Abort
  ; ends in .onInstFailed; after Ignore the error flag is set and the new version is not whole.
  ClearErrors
  SetOutPath "$INSTDIR"
  File "${SOURCE}\Quenmark.exe"
  SetOutPath "$INSTDIR\runtime"
  File "${SOURCE}\runtime\node.exe"
  SetOutPath "$INSTDIR\app"
  File /r "${SOURCE}\app\*.*"
  SetOutPath "$INSTDIR"
  IfErrors 0 written
    Call PutBack
    MessageBox MB_OK|MB_ICONSTOP "Could not write all the files of Quenmark ${VERSION} to $INSTDIR. The installed version was put back as it was." /SD IDOK
    Abort
  written:
  Delete "$INSTDIR\Quenmark.exe.replaced"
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
  Call un.Recover
  Call un.StopRunning
  ; Everything stays, the uninstall entry with it, when a file of the install is still in use:
  ; the user can uninstall again once it is let go.
  Call un.MoveAside
  StrCmp $R8 "" 0 held
  Delete "$INSTDIR\Quenmark.exe.replaced"
  RMDir /r "$INSTDIR\runtime.replaced"
  RMDir /r "$INSTDIR\app.replaced"
  StrCpy $R8 "$INSTDIR\Quenmark.exe"
  IfFileExists "$R8.replaced" held
  StrCpy $R8 "$INSTDIR\runtime.replaced"
  IfFileExists "$R8\*.*" held
  StrCpy $R8 "$INSTDIR\app.replaced"
  IfFileExists "$R8\*.*" held
  Delete "$SMPROGRAMS\Quenmark.lnk"
  Delete "$DESKTOP\Quenmark.lnk"
  Delete "$INSTDIR\Uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  ; The user's data stays unless they ask for it to go (never in a silent uninstall; No is
  ; the default button, so Enter keeps it). The folder asked about is the one the launcher
  ; uses: Quenmark, or the legacy Velthorn when only that one is there. A Velthorn beside a
  ; Quenmark is not the launcher's and stays.
  StrCpy $R0 "$LOCALAPPDATA\Quenmark"
  IfFileExists "$R0\*.*" ask
  StrCpy $R0 "$LOCALAPPDATA\Velthorn"
  IfFileExists "$R0\*.*" ask done
  ask:
    MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 "Also remove Quenmark's data folder, $R0?$\r$\n$\r$\nIt holds the app's own data: what you made and saved in Quenmark, its settings and its log. Removing it cannot be undone.$\r$\n$\r$\nChoose No to keep it, for example to install Quenmark again later." /SD IDNO IDNO done
    RMDir /r "$R0"
    IfFileExists "$R0\*.*" 0 done
    ; Something kept a file open: a copy of Quenmark running from another folder keeps its
    ; launcher.log open.
    Push "$R0"
    Call un.FindHeld
    StrCmp $R8 "" 0 +2
    StrCpy $R8 "a file in it"
    MessageBox MB_OK|MB_ICONEXCLAMATION "Quenmark was uninstalled, but its data folder $R0 was not removed completely: $R8 is in use (a copy of Quenmark still running, perhaps a portable one, keeps its log open). What is left is still there. Close that program and delete the folder yourself." /SD IDOK
  done:
  Return
  held:
    MessageBox MB_OK|MB_ICONSTOP "Could not remove $R8: it is in use. Quenmark stays in the list of installed apps: close the program using it and uninstall again." /SD IDOK
    Abort
SectionEnd
