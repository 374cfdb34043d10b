; OtherAccount SETUP DESKTOP: pushes "other" when the setup's account and the desktop's account
; are two different accounts, else "". Each is an account's SID in its string form, or "" when
; it could not be read. Only two known, different ids count: a desktop whose account cannot be
; read (no shell window under RemoteApp, a custom shell or while Explorer restarts, and no
; session user either) is not taken for another account.
;   Push SETUP_SID
;   Push DESKTOP_SID
;   Call OtherAccount
;   Pop $0
Function OtherAccount
  Exch $1  ; desktop
  Exch
  Exch $0  ; setup
  StrCmp $0 "" same
  StrCmp $1 "" same
  ; StrCmp ignores case, as SID strings do (s-1-5-21-… is S-1-5-21-…).
  StrCmp $0 $1 same
  StrCpy $0 "other"
  Goto done
  same:
  StrCpy $0 ""
  done:
  Pop $1
  Exch $0
FunctionEnd
