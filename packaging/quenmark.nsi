; The per-user Quenmark installer. Built by packaging/pack-windows, which passes VERSION,
; SOURCE (the laid-out install folder), ICON, OUTFILE and, for a signed release, SIGN (the
; command that signs a program in place).
Unicode true
Target amd64-unicode
ManifestDPIAware true
; Paths past 260 characters work where the system allows them (LongPathsEnabled); elsewhere a
; folder that would need them is refused before anything is made.
ManifestLongPathAware true
RequestExecutionLevel user
SetCompressor /SOLID lzma

!include WinMessages.nsh
; makensis works in the script's own folder.
!include "accounts.nsh"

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
; What this version installs, one path a line (packaging/list-install-files), made from SOURCE
; while the setup is built and packed as the install's installed-files.txt: the uninstaller
; and the next upgrade remove only what it names.
!tempfile FILES_LIST
!system '"./list-install-files" "${SOURCE}" "${FILES_LIST}"' = 0
; The page's last line: "Completed", or what the setup has to say after it.
Var Finish
CompletedText "$Finish"

; Set by the section as it goes, read by .onInstFailed.
Var Writing  ; "1" once files are being written
Var Fresh    ; "1" when there was no install in $INSTDIR
Var MadeDir  ; "1" when the setup made $INSTDIR
Var Stopped  ; "1" when a running launcher of this install was asked to stop and did
Var OldDir   ; another folder's install, removed once this one is whole
Var NewDir   ; $INSTDIR while the functions work on $OldDir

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
Page directory "" "" CheckFolderPage
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Function .onInit
  SetShellVarContext current
  StrCpy $Finish "$(^Completed)"
  InitPluginsDir
  ; The list's time plays no part; without it the setup's bytes would follow the build's clock.
  SetDateSave off
  File "/oname=$PLUGINSDIR\new-files.txt" "${FILES_LIST}"
  SetDateSave on
  Call WarnOtherAccount
FunctionEnd
!delfile "${FILES_LIST}"

; WarnOtherAccount: a setup started with "Run as administrator" by a standard user runs as the
; administrator's account and installs into that account's profile, not the user's. When the
; setup is elevated and its account is another than the desktop's (OtherAccount), it says so
; and lets the user stop (Cancel is the default). The desktop's account is the one that runs
; the shell window, or, without one (RemoteApp, a custom shell, Explorer restarting), the
; session's user. A silent setup goes on: an administrator deploying it knows whose profile it
; is.
Function WarnOtherAccount
  IfSilent done
  ; TOKEN_QUERY on our own token; TokenElevation (20) is a DWORD, non-zero when elevated.
  System::Call 'kernel32::GetCurrentProcess() p .r1'
  System::Call 'advapi32::OpenProcessToken(p r1, i 8, *p 0 r2) i .r0'
  IntCmp $0 0 done
  System::Call 'advapi32::GetTokenInformation(p r2, i 20, *i 0 r3, i 4, *i 0) i .r0'
  StrCpy $R0 ""
  IntCmp $0 0 close_own
  IntCmp $3 0 close_own
  Push $2
  Call TokenSid
  Pop $R0
  StrCpy $R1 ""
  System::Call 'user32::GetShellWindow() p .r4'
  IntPtrCmp $4 0 session
  System::Call 'user32::GetWindowThreadProcessId(p r4, *i 0 r5)'
  ; PROCESS_QUERY_LIMITED_INFORMATION, then TOKEN_QUERY.
  System::Call 'kernel32::OpenProcess(i 0x1000, i 0, i r5) p .r5'
  IntPtrCmp $5 0 session
  System::Call 'advapi32::OpenProcessToken(p r5, i 8, *p 0 r6) i .r0'
  System::Call 'kernel32::CloseHandle(p r5)'
  IntCmp $0 0 session
  Push $6
  Call TokenSid
  Pop $R1
  System::Call 'kernel32::CloseHandle(p r6)'
  StrCmp $R1 "" 0 compare
  session:
  ; WTSUserName (5) and WTSDomainName (7) of this session, then that account's SID.
  System::Call 'wtsapi32::WTSQuerySessionInformationW(p 0, i -1, i 5, *p .r3, *i .r4) i .r0'
  IntCmp $0 0 compare
  System::Call 'kernel32::lstrcpynW(w .r5, p r3, i ${NSIS_MAX_STRLEN})'
  System::Call 'wtsapi32::WTSFreeMemory(p r3)'
  System::Call 'wtsapi32::WTSQuerySessionInformationW(p 0, i -1, i 7, *p .r3, *i .r4) i .r0'
  IntCmp $0 0 compare
  System::Call 'kernel32::lstrcpynW(w .r6, p r3, i ${NSIS_MAX_STRLEN})'
  System::Call 'wtsapi32::WTSFreeMemory(p r3)'
  StrCmp $5 "" compare
  StrCmp $6 "" +2
  StrCpy $5 "$6\$5"
  System::Alloc 256
  Pop $7
  System::Call 'advapi32::LookupAccountNameW(p 0, w r5, p r7, *i 256, w .r8, *i ${NSIS_MAX_STRLEN}, *i .r9) i .r0'
  IntCmp $0 0 +2
  Call SidString
  System::Free $7
  compare:
  Push $R0
  Push $R1
  Call OtherAccount
  Pop $0
  StrCmp $0 "other" 0 close_own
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

; TokenSid TOKEN: the string form of the SID of the token's user (TokenUser, 1: a TOKEN_USER,
; whose first field points at the SID), or "".
Function TokenSid
  Exch $0
  Push $1
  Push $7
  Push $R1
  Push $R2
  StrCpy $R1 ""
  System::Alloc 256
  Pop $R2
  System::Call 'advapi32::GetTokenInformation(p r0, i 1, p R2, i 256, *i 0) i .r1'
  IntCmp $1 0 freed
  System::Call '*$R2(p .r7)'
  Call SidString
  freed:
  System::Free $R2
  StrCpy $0 $R1
  Pop $R2
  Pop $R1
  Pop $7
  Pop $1
  Exch $0
FunctionEnd

; SidString: $R1 = the string form of the SID at $7, or "".
Function SidString
  StrCpy $R1 ""
  System::Call 'advapi32::ConvertSidToStringSidW(p r7, *p .r1) i .r0'
  IntCmp $0 0 done
  System::Call 'kernel32::lstrcpynW(w .R1, p r1, i ${NSIS_MAX_STRLEN})'
  System::Call 'kernel32::LocalFree(p r1)'
  done:
FunctionEnd

Function un.onInit
  SetShellVarContext current
  InitPluginsDir
FunctionEnd

; Asks each running launcher of this install to stop and waits up to 10 s until its program
; can be written, that is until every one has ended (a launcher ends its server before it
; ends). Only a launcher whose watcher window (its hidden window) belongs to a process that
; runs this install's Quenmark.exe counts: when none does, a portable copy running from another
; folder is left alone. When the installed version has --stop (its FEATURES file lists it),
; the request is the installed launcher's own `Quenmark.exe --stop`, the Start menu's "Stop
; Quenmark", which stops every launcher of this user (a portable copy that runs beside this
; install's too: only one of them serves) and waits for them up to 30 s. It runs with
; QUENMARK_STOP_NO_DIALOG set: the setup says a failure itself, and a silent setup must not
; wait on a dialog. Otherwise, and when --stop could not stop them, the request is WM_CLOSE to
; each such window, as taskkill without /F would send it; that way also tells a launcher that
; runs as administrator, which neither may ask. A launcher that is still running after 10 s
; stops the setup before anything is touched. A folder without Quenmark.exe has nothing to
; wait for: no process runs it. Sets $Stopped when it waited for one that then stopped.
!macro StopRunning un
; StopsByArgument: sets $3 to 1 when $INSTDIR\FEATURES lists --stop, else to "". An older
; launcher ignores its arguments: --stop would start it.
Function ${un}StopsByArgument
  Push $0
  Push $4
  StrCpy $3 ""
  ClearErrors
  FileOpen $4 "$INSTDIR\FEATURES" r
  IfErrors done
  next_line:
    ClearErrors
    FileRead $4 $0
    IfErrors closed
    Push $0
    Call ${un}CleanLine
    Pop $0
    StrCmp $0 "--stop" 0 next_line
    StrCpy $3 1
  closed:
  FileClose $4
  done:
  Pop $4
  Pop $0
FunctionEnd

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
  Call ${un}StopsByArgument
  StrCpy $R0 0
  ; Set when a launcher of this install refused the request: user-interface privilege
  ; isolation drops messages to a program that runs as administrator when we do not.
  StrCpy $R7 ""
  ; Set when a launcher of this install was asked.
  StrCpy $R6 ""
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
    StrCmp $3 1 0 post
    ; One is enough: --stop finds them all.
    StrCpy $R6 1
    Goto asked
    post:
    System::Call 'user32::PostMessageW(p R0, i ${WM_CLOSE}, p 0, p 0) i .R4 ?e'
    Pop $R5
    IntCmp $R4 0 refused
    StrCpy $R6 1
    Goto next_window
    refused:
    ; ERROR_ACCESS_DENIED: the window belongs to a program of a higher integrity level.
    StrCmp $R5 5 0 next_window
    StrCpy $R7 "elevated"
    Goto next_window
  asked:
  StrCmp $3 1 0 waiting
  StrCmp $R6 "" waiting
  System::Call 'kernel32::SetEnvironmentVariableW(w "QUENMARK_STOP_NO_DIALOG", w "1")'
  StrCpy $4 ""
  ExecWait '"$INSTDIR\Quenmark.exe" --stop' $4
  System::Call 'kernel32::SetEnvironmentVariableW(w "QUENMARK_STOP_NO_DIALOG", p 0)'
  StrCmp $4 0 waiting
  ; It could not (or could not be run): today's request, window by window.
  StrCpy $3 ""
  StrCpy $R6 ""
  StrCpy $R0 0
  Goto next_window
  waiting:
  StrCpy $1 0
  wait:
    ClearErrors
    FileOpen $2 "$INSTDIR\Quenmark.exe" a
    IfErrors busy
    FileClose $2
    StrCmp $R6 "" done
    StrCpy $Stopped 1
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
    ; An absent file (an antivirus quarantined it) is nothing to move, not one in use.
    IfFileExists "$INSTDIR\Quenmark.exe" 0 exe_moved
      ClearErrors
      Rename "$INSTDIR\Quenmark.exe" "$INSTDIR\Quenmark.exe.replaced"
      StrCpy $R8 "$INSTDIR\Quenmark.exe"
      IfErrors retry
    exe_moved:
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

; The install's list: installed-files.txt in the install folder names every file and folder the
; setup wrote there, relative to it (packaging/list-install-files): files first, then folders
; with a \ after them, children before parents. Uninstall.exe and the list itself are not in
; it; they are the install's by their place.
!macro Lists un
; CleanLine LINE: the line without its line break, or "" when it could lead out of the install
; folder or is not a relative path (a "..", a ":", a "/", a leading "\").
Function ${un}CleanLine
  Exch $0
  Push $1
  Push $2
  strip:
    StrCpy $1 $0 1 -1
    StrCmp $1 "$\n" +2
    StrCmp $1 "$\r" 0 +3
    StrCpy $0 $0 -1
    Goto strip
  StrCpy $1 $0 1
  StrCmp $1 "\" unsafe
  StrCpy $2 0
  scan:
    StrCpy $1 $0 1 $2
    StrCmp $1 "" clean
    StrCmp $1 ":" unsafe
    StrCmp $1 "/" unsafe
    StrCpy $1 $0 2 $2
    StrCmp $1 ".." unsafe
    IntOp $2 $2 + 1
    Goto scan
  unsafe:
  StrCpy $0 ""
  clean:
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

; ForListed LIST MODE: goes through what LIST names under $INSTDIR, checked against what is
; there: a file line counts only where a file is, a folder line only where a folder is.
;   check   sets $R8 to the first named file that another program has open (it cannot be
;           opened for deletion without sharing it), or to "";
;   remove  deletes each named file and removes each named folder once it is empty; sets $R8
;           to the first file that stayed, or to "";
;   aside   does what remove does to what was moved aside: the names under app\ and runtime\
;           in app.replaced\ and runtime.replaced\; others are passed over.
; What the list does not name is never touched.
Function ${un}ForListed
  Exch $R1
  Exch
  Exch $R0
  Push $R2
  Push $R3
  Push $R4
  Push $R5
  StrCpy $R8 ""
  ClearErrors
  FileOpen $R2 $R0 r
  IfErrors done
  next:
    ClearErrors
    FileReadUTF16LE $R2 $R3
    IfErrors closed
    Push $R3
    Call ${un}CleanLine
    Pop $R3
    StrCmp $R3 "" next
    StrCpy $R4 "$INSTDIR\$R3"
    StrCmp $R1 "aside" 0 mapped
      StrCpy $R5 $R3 4
      StrCmp $R5 "app\" 0 +4
        StrCpy $R5 $R3 "" 4
        StrCpy $R4 "$INSTDIR\app.replaced\$R5"
        Goto mapped
      StrCpy $R5 $R3 8
      StrCmp $R5 "runtime\" 0 next
        StrCpy $R5 $R3 "" 8
        StrCpy $R4 "$INSTDIR\runtime.replaced\$R5"
    mapped:
    StrCpy $R5 $R4 1 -1
    StrCmp $R5 "\" folder
      IfFileExists "$R4\*.*" next
      IfFileExists "$R4" 0 next
      StrCmp $R1 "check" 0 delete
        ; DELETE access, no sharing, OPEN_EXISTING.
        System::Call 'kernel32::CreateFileW(w R4, i 0x10000, i 0, p 0, i 3, i 0, p 0) p .R5'
        IntPtrCmp $R5 -1 stays
        System::Call 'kernel32::CloseHandle(p R5)'
        Goto next
      delete:
      ClearErrors
      Delete "$R4"
      IfErrors stays next
      stays:
      StrCmp $R8 "" 0 next
      StrCpy $R8 $R4
      StrCmp $R1 "check" closed next
    folder:
      StrCmp $R1 "check" next
      StrCpy $R4 $R4 -1
      RMDir "$R4"
      Goto next
  closed:
  FileClose $R2
  done:
  Pop $R5
  Pop $R4
  Pop $R3
  Pop $R2
  Pop $R0
  Pop $R1
FunctionEnd

; OwnList: sets $R7 to the list of the install in $INSTDIR. An install made before there was a
; list (0.1.0) has none: then the files that release wrote, and nothing else.
Function ${un}OwnList
  StrCpy $R7 "$INSTDIR\installed-files.txt"
  IfFileExists $R7 done
  StrCpy $R7 "$PLUGINSDIR\files-0.1.0.txt"
  FileOpen $0 $R7 w
  FileWriteUTF16LE $0 "Quenmark.exe$\r$\n"
  FileWriteUTF16LE $0 "app\src\velthorn-server.mjs$\r$\n"
  FileWriteUTF16LE $0 "runtime\node.exe$\r$\n"
  FileWriteUTF16LE $0 "runtime\$\r$\n"
  FileWriteUTF16LE $0 "app\src\$\r$\n"
  FileWriteUTF16LE $0 "app\$\r$\n"
  FileClose $0
  done:
FunctionEnd

; RemoveInstall: removes the install in $INSTDIR, all of it or, when one of its files is in use
; (after 2 s of retries), nothing; then $R8 names that file. Its files and folders by its list,
; its uninstaller, its list and the folder once it is empty: a file of the user's in it stays,
; and so does the folder around it.
Function ${un}RemoveInstall
  Call ${un}OwnList
  StrCpy $1 0
  try:
    Push $R7
    Push "check"
    Call ${un}ForListed
    StrCmp $R8 "" free
    IntOp $1 $1 + 1
    IntCmp $1 10 done
    Sleep 200
    Goto try
  free:
  ; Out of the folder: Windows does not remove the current folder of a process.
  SetOutPath "$TEMP"
  Push $R7
  Push "remove"
  Call ${un}ForListed
  StrCmp $R8 "" 0 done
  Delete "$INSTDIR\installed-files.txt"
  Delete "$INSTDIR\Uninstall.exe"
  RMDir "$INSTDIR"
  done:
FunctionEnd
!macroend
!insertmacro Lists ""
!insertmacro Lists "un."

; MoveBack FROM TO: moves what is left in FROM, once the old version's files are gone from it
; (the user's own files), to the same place under TO, where nothing of that name is there yet:
; a folder of the user's whole, into a folder of the new version's file by file. FROM goes once
; it is empty; what has no free place stays in it.
Function MoveBack
  Exch $R1
  Exch
  Exch $R0
  Push $R2
  Push $R3
  restart:
  ClearErrors
  FindFirst $R2 $R3 "$R0\*.*"
  IfErrors done
  entry:
    StrCmp $R3 "" closed
    StrCmp $R3 "." next_entry
    StrCmp $R3 ".." next_entry
    IfFileExists "$R0\$R3\*.*" 0 whole
    IfFileExists "$R1\$R3\*.*" 0 whole
      Push "$R0\$R3"
      Push "$R1\$R3"
      Call MoveBack
      Goto next_entry
    whole:
      IfFileExists "$R1\$R3" next_entry
      CreateDirectory "$R1"
      ClearErrors
      Rename "$R0\$R3" "$R1\$R3"
      IfErrors next_entry
      ; The listing changed under the search: start it again.
      FindClose $R2
      Goto restart
  next_entry:
    FindNext $R2 $R3
    Goto entry
  closed:
  FindClose $R2
  done:
  RMDir "$R0"
  Pop $R3
  Pop $R2
  Pop $R0
  Pop $R1
FunctionEnd

; Listed PATH: pushes 1 when the new version's list names PATH (relative, folders with a \
; after them), else 0.
Function Listed
  Exch $0
  Push $1
  Push $2
  FileOpen $1 "$PLUGINSDIR\new-files.txt" r
  next:
    ClearErrors
    FileReadUTF16LE $1 $2
    IfErrors absent
    Push $2
    Call CleanLine
    Pop $2
    StrCmp $2 $0 0 next
  FileClose $1
  StrCpy $0 1
  Goto done
  absent:
  FileClose $1
  StrCpy $0 0
  done:
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

; Foreign FOLDER RELATIVE: sets $R8 to the first thing under $INSTDIR\RELATIVE (FOLDER is that
; path) that the new version does not install, or to "" when there is none.
Function Foreign
  Exch $R1
  Exch
  Exch $R0
  Push $R2
  Push $R3
  Push $R4
  StrCpy $R8 ""
  ClearErrors
  FindFirst $R2 $R3 "$R0\*.*"
  IfErrors done
  entry:
    StrCmp $R3 "" done
    StrCmp $R3 "." next_entry
    StrCmp $R3 ".." next_entry
    StrCpy $R4 "$R1$R3"
    IfFileExists "$R0\$R3\*.*" 0 file
      Push "$R4\"
      Call Listed
      Pop $R4
      StrCmp $R4 1 0 foreign
      Push "$R0\$R3"
      Push "$R1$R3\"
      Call Foreign
      StrCmp $R8 "" next_entry done
    file:
      Push $R4
      Call Listed
      Pop $R4
      StrCmp $R4 1 next_entry
    foreign:
      StrCpy $R8 "$R0\$R3"
      Goto done
  next_entry:
    FindNext $R2 $R3
    Goto entry
  done:
  FindClose $R2
  Pop $R4
  Pop $R3
  Pop $R2
  Pop $R0
  Pop $R1
FunctionEnd

; CheckFolder: sets $R8 to why the setup cannot install into $INSTDIR, or to "". A folder that
; is there must be empty, or an install of Quenmark (its list, or, made before the list, its
; launcher and uninstaller, or what an upgrade cut short left), or hold nothing but what this
; version installs (a fresh install cut short): anything else may be the user's (C:\Work with an
; app\ of its own), and an install there would be merged into it. Refused rather than put in a
; folder of its own below: /D= and the Directory page then mean exactly the folder given.
; Unless the system allows longer paths, every path the setup works with (the old files aside
; in app.replaced\ during an upgrade are the longest) must stay under 260 characters, and
; Quenmark.exe always, so that the shortcuts lead to a path Explorer can open.
Function CheckFolder
  StrCpy $R8 ""
  StrLen $0 "$INSTDIR\Quenmark.exe"
  IntCmp $0 260 too_long 0 too_long
  ClearErrors
  ReadRegDWORD $1 HKLM "SYSTEM\CurrentControlSet\Control\FileSystem" "LongPathsEnabled"
  IfErrors 0 +2
  StrCpy $1 0
  IntCmp $1 0 0 length_ok length_ok
  StrLen $0 "$INSTDIR\"
  StrCpy $2 0
  FileOpen $3 "$PLUGINSDIR\new-files.txt" r
  longest:
    ClearErrors
    FileReadUTF16LE $3 $4
    IfErrors measured
    Push $4
    Call CleanLine
    Pop $4
    StrLen $4 $4
    IntCmp $4 $2 longest longest
    StrCpy $2 $4
    Goto longest
  measured:
  FileClose $3
  ; app\ becomes app.replaced\ while an upgrade works.
  IntOp $0 $0 + $2
  IntOp $0 $0 + 9
  IntCmp $0 260 too_long length_ok too_long
  too_long:
    StrCpy $R8 "$INSTDIR is too long a path: Quenmark's files in it would have paths of 260 characters or more, which this system does not allow. Choose a shorter folder."
    Goto done
  length_ok:
  IfFileExists "$INSTDIR\*.*" 0 done
  IfFileExists "$INSTDIR\installed-files.txt" done
  IfFileExists "$INSTDIR\Quenmark.exe.replaced" done
  IfFileExists "$INSTDIR\Uninstall.exe" 0 +2
  IfFileExists "$INSTDIR\Quenmark.exe" done
  Push "$INSTDIR"
  Push ""
  Call Foreign
  StrCmp $R8 "" done
  StrCpy $R8 "$INSTDIR already holds files that are not Quenmark's, such as $R8. Quenmark installs only into an empty folder, a new one or an install of Quenmark: choose another folder, for example $INSTDIR\Quenmark."
  done:
FunctionEnd

; The Directory page keeps the user there until the folder will do.
Function CheckFolderPage
  Call CheckFolder
  StrCmp $R8 "" +3
  MessageBox MB_OK|MB_ICONSTOP "$R8"
  Abort
FunctionEnd

; OtherInstall: a user has one install: the uninstall entry, the shortcuts and the data
; folder are the one install's. When the entry names an install in another folder than
; $INSTDIR, the setup asks to move it here (Yes is the default, and a silent setup moves it):
; that install's running launcher is stopped now and its files go once this one is whole;
; No installs nothing. Sets $OldDir to that folder, or to "".
Function OtherInstall
  StrCpy $OldDir ""
  ReadRegStr $0 HKCU "${UNINSTALL_KEY}" "InstallLocation"
  StrCmp $0 "" done
  IfFileExists "$0\installed-files.txt" found
  IfFileExists "$0\Quenmark.exe" found done
  found:
  Push $0
  Call LongPath
  Pop $1
  Push $INSTDIR
  Call LongPath
  Pop $2
  StrCmp $1 $2 done
  MessageBox MB_YESNO|MB_ICONQUESTION "Quenmark is installed in $0. Install it in $INSTDIR instead? The one in $0 is then removed (only what its setup put there; your data stays).$\r$\n$\r$\nChoose No to keep it where it is: nothing is installed." /SD IDYES IDYES move
  Abort
  move:
  StrCpy $OldDir $0
  StrCpy $NewDir $INSTDIR
  StrCpy $INSTDIR $OldDir
  Call Recover
  Call StopRunning
  StrCpy $INSTDIR $NewDir
  done:
FunctionEnd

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

; A setup that fails once it writes files (a file that cannot be written, then Abort, or a
; silent setup) undoes what it did: over an install it puts the old files back, so the old
; install stays whole and working; a fresh install removes what it wrote, and the folder when it
; made it. Earlier Aborts have said why, and nothing was written.
Function .onInstFailed
  StrCmp $Writing 1 0 done
  StrCmp $Fresh 1 fresh
  Call PutBack
  IfErrors 0 put_back
  MessageBox MB_OK|MB_ICONSTOP "Could not write all the files of Quenmark ${VERSION} to $INSTDIR, and the installed version could not be put back completely: what is left of it is in $INSTDIR\*.replaced. Close any program using files in $INSTDIR and run a setup again: it puts it back first." /SD IDOK
  Goto done
  put_back:
  MessageBox MB_OK|MB_ICONSTOP "Could not write all the files of Quenmark ${VERSION} to $INSTDIR. The installed version was put back as it was." /SD IDOK
  Goto done
  fresh:
  SetOutPath "$TEMP"
  Push "$PLUGINSDIR\new-files.txt"
  Push "remove"
  Call ForListed
  StrCmp $MadeDir 1 0 +2
  RMDir "$INSTDIR"
  MessageBox MB_OK|MB_ICONSTOP "Could not write all the files of Quenmark ${VERSION} to $INSTDIR. Nothing was installed." /SD IDOK
  done:
FunctionEnd

Section "Quenmark" SecMain
  SectionIn RO
  ; The Directory page checked it already; /D= and a silent setup come here first.
  Call CheckFolder
  StrCmp $R8 "" +3
  MessageBox MB_OK|MB_ICONSTOP "$R8" /SD IDOK
  Abort
  Call OtherInstall
  Call Recover
  Call StopRunning
  StrCpy $Fresh 1
  StrCpy $MadeDir 1
  IfFileExists "$INSTDIR\*.*" 0 +2
  StrCpy $MadeDir ""
  ; An upgrade replaces app\ and runtime\ instead of merging into them, so the server never
  ; loads a module that the new version dropped. The old folders are moved aside first and
  ; what the old version wrote there is deleted last: a setup that cannot replace them leaves
  ; the old install whole. Only over an install: a folder the user picked may hold other
  ; things by those names. The user's data folder is elsewhere and never touched.
  Call OwnList
  IfFileExists "$INSTDIR\installed-files.txt" install
  IfFileExists "$INSTDIR\Uninstall.exe" 0 fresh
  IfFileExists "$INSTDIR\Quenmark.exe" install fresh
  install:
    StrCpy $Fresh ""
    ; The old list goes where the new one will not overwrite it.
    CopyFiles /SILENT "$R7" "$PLUGINSDIR\old-files.txt"
    Call MoveAside
    StrCmp $R8 "" 0 held_aside
    ; The old version's mark goes with it; the new one's comes once the install is whole.
    Delete "$INSTDIR\FEATURES"
    Goto fresh
    held_aside:
    MessageBox MB_OK|MB_ICONSTOP "Could not replace the installed files: $R8 is in use. Nothing was changed. Close the program using it and run the setup again." /SD IDOK
    Abort
  fresh:
  ; A file that cannot be written asks Abort, Retry or Ignore (a silent setup aborts). Abort
  ; ends in .onInstFailed; after Ignore the error flag is set and the new version is not whole.
  StrCpy $Writing 1
  ClearErrors
  SetOutPath "$INSTDIR"
  File "${SOURCE}\Quenmark.exe"
  SetOutPath "$INSTDIR\runtime"
  File "${SOURCE}\runtime\node.exe"
  SetOutPath "$INSTDIR\app"
  File /r "${SOURCE}\app\*.*"
  SetOutPath "$INSTDIR"
  IfErrors 0 +2
    Abort
  CopyFiles /SILENT "$PLUGINSDIR\new-files.txt" "$INSTDIR\installed-files.txt"
  IfErrors 0 +2
    Abort
  WriteUninstaller "$INSTDIR\Uninstall.exe"
  ; Last, so that only a whole install says that its launcher has --stop: an older launcher
  ; that a failed setup put back would start on --stop. A layout without it is of a version
  ; older than --stop (the upgrade test makes one).
  !if /FileExists "${SOURCE}\FEATURES"
    File "${SOURCE}\FEATURES"
    IfErrors 0 features_written
      Abort
    features_written:
  !endif
  StrCpy $Writing ""
  ; Of the old version only what it wrote goes; what else is in its app\ and runtime\ (the
  ; user's) comes back into the new ones.
  StrCmp $Fresh 1 replaced_gone
  Delete "$INSTDIR\Quenmark.exe.replaced"
  Push "$PLUGINSDIR\old-files.txt"
  Push "aside"
  Call ForListed
  Push "$INSTDIR\app.replaced"
  Push "$INSTDIR\app"
  Call MoveBack
  Push "$INSTDIR\runtime.replaced"
  Push "$INSTDIR\runtime"
  Call MoveBack
  ; What found no free place (the new version has a file of that name) is kept under another
  ; name: left as *.replaced, it would be put back over the new version by the next setup.
  StrCpy $0 "app"
  keep_rest:
    IfFileExists "$INSTDIR\$0.replaced\*.*" 0 kept
    StrCpy $1 1
    find_name:
      IfFileExists "$INSTDIR\$0 (your files $1)" 0 +3
      IntOp $1 $1 + 1
      Goto find_name
    Rename "$INSTDIR\$0.replaced" "$INSTDIR\$0 (your files $1)"
    kept:
    StrCmp $0 "runtime" replaced_gone
    StrCpy $0 "runtime"
    Goto keep_rest
  replaced_gone:

  CreateShortcut "$SMPROGRAMS\Quenmark.lnk" "$INSTDIR\Quenmark.exe" "" "$INSTDIR\Quenmark.exe" 0
  CreateShortcut "$SMPROGRAMS\Stop Quenmark.lnk" "$INSTDIR\Quenmark.exe" "--stop" "$INSTDIR\Quenmark.exe" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\Quenmark.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1

  ; The install this one moved from, once this one is whole. Its entry and shortcuts are this
  ; install's now.
  StrCmp $OldDir "" moved
  StrCpy $NewDir $INSTDIR
  StrCpy $INSTDIR $OldDir
  Call RemoveInstall
  StrCpy $INSTDIR $NewDir
  StrCmp $R8 "" moved
  MessageBox MB_OK|MB_ICONEXCLAMATION "Quenmark is installed in $INSTDIR, but the earlier install in $OldDir was not removed completely: $R8 is in use. Close the program using it and delete what is left of $OldDir yourself." /SD IDOK
  moved:
  StrCmp $Stopped 1 0 +2
  StrCpy $Finish "The Quenmark that was running has stopped: start it again to use ${VERSION}."
SectionEnd

Section /o "Desktop shortcut" SecDesktop
  CreateShortcut "$DESKTOP\Quenmark.lnk" "$INSTDIR\Quenmark.exe" "" "$INSTDIR\Quenmark.exe" 0
SectionEnd

Section "Uninstall"
  Call un.Recover
  Call un.StopRunning
  ; Everything stays, the uninstall entry with it, when a file of the install is still in use:
  ; the user can uninstall again once it is let go.
  Call un.RemoveInstall
  StrCmp $R8 "" 0 held
  Delete "$SMPROGRAMS\Quenmark.lnk"
  Delete "$SMPROGRAMS\Stop Quenmark.lnk"
  Delete "$DESKTOP\Quenmark.lnk"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  ; The user's data stays unless they ask for it to go: only Yes removes it. No is the default
  ; button, so Enter keeps it; Escape, closing the box, and a box that could not be shown
  ; (MessageBox gives 0) keep it too, and so does a silent uninstall. The folder asked about is
  ; the one the launcher uses: Quenmark, or the legacy Velthorn when only that one is there. A
  ; Velthorn beside a Quenmark is not the launcher's and stays.
  StrCpy $R0 "$LOCALAPPDATA\Quenmark"
  IfFileExists "$R0\*.*" ask
  StrCpy $R0 "$LOCALAPPDATA\Velthorn"
  IfFileExists "$R0\*.*" ask done
  ask:
    MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 "Also remove Quenmark's data folder, $R0?$\r$\n$\r$\nIt holds the app's own data: what you made and saved in Quenmark, its settings and its log. Removing it cannot be undone.$\r$\n$\r$\nChoose No to keep it, for example to install Quenmark again later." /SD IDNO IDYES remove_data
    Goto done
    remove_data:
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
