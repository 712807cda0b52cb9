; An NSIS installer that ships instreg.exe with the instrument's
; description, instr.ini: it registers the model when it installs and
; takes the registration back when it uninstalls. Put the two files beside
; this script and build it with
;   makensis instreg.nsi
; A silent install is  kv3320-driver.exe /S  (add /D=C:\folder, last, to
; choose the folder); a silent uninstall  "C:\folder\uninstall.exe" /S.
;
; Exit codes, kept apart from NSIS's own 1 (cancelled) and 2 (aborted):
;   0   installed, or uninstalled
;   10  instreg.exe could not be started
;   11  instreg's status 1: the description could not be used
;   12  instreg's status 2: the framework root or durivor.ini is missing,
;       unusable or not writable
;   14  instreg's status 4: options that cannot be used (a broken script)
; An install that fails leaves nothing behind, and durivor.ini as it was.
; An uninstall takes back the registration: instreg's status 3 (another
; product's registration of the model, or a newer one, is left) is noted
; and the uninstall goes on; any other failure stops it, with the driver
; still installed and registered.

; A 64-bit installer: one built for the default x86 target runs only where
; 32-bit programs do, and a silent one gives no sign when it cannot.
Target amd64-unicode
!include LogicLib.nsh

Name "Korveld KV-3320"
OutFile "kv3320-driver.exe"
InstallDir "$PROGRAMFILES64\Korveld\KV3320"
; durivor.ini lives below the framework's folder, which only
; administrators may write.
RequestExecutionLevel admin
ShowInstDetails show
ShowUninstDetails show

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Korveld KV3320"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

!macro FRAMEWORK_ROOT un
; The framework root into $R0, without its last backslash, which before
; the closing quote on instreg's command line would escape the quote
; (instreg adds one); "" where VXIPNPPATH is set nowhere. The machine's
; environment in the registry comes first: a framework installed moments
; before has set it there while this process's own environment may lag.
Function ${un}FrameworkRoot
  SetRegView 64
  ReadRegStr $R0 HKLM "SYSTEM\CurrentControlSet\Control\Session Manager\Environment" "VXIPNPPATH"
  ${If} $R0 == ""
    ReadEnvStr $R0 "VXIPNPPATH"
  ${EndIf}
  ; A REG_EXPAND_SZ value is read unexpanded.
  ExpandEnvStrings $R0 $R0
  StrCpy $R1 $R0 1 -1
  ${If} $R1 == "\"
    StrCpy $R0 $R0 -1
  ${EndIf}
FunctionEnd
!macroend
!insertmacro FRAMEWORK_ROOT ""
!insertmacro FRAMEWORK_ROOT "un."

; The exit code for what nsExec::ExecToLog pushed in $0: "error" when
; instreg.exe could not be started, else instreg's status.
!macro EXIT_CODE_OF_INSTREG
  ${If} $0 == "error"
    StrCpy $1 10
  ${Else}
    IntOp $1 $0 + 10
  ${EndIf}
  SetErrorLevel $1
!macroend

Section
  SetOutPath "$INSTDIR"
  File "instreg.exe"
  File "instr.ini"

  ; instreg prints one line when it fails: ExecToLog puts it in the
  ; details and the log, without a console window.
  Call FrameworkRoot
  nsExec::ExecToLog '"$INSTDIR\instreg.exe" --root "$R0" "$INSTDIR\instr.ini"'
  Pop $0
  ${If} $0 != "0"
    DetailPrint "instreg failed: $0"
    Delete "$INSTDIR\instreg.exe"
    Delete "$INSTDIR\instr.ini"
    ; Out of the folder, so that it can go.
    SetOutPath "$TEMP"
    RMDir "$INSTDIR"
    RMDir "$INSTDIR\.."
    !insertmacro EXIT_CODE_OF_INSTREG
    Abort "The instrument could not be registered (instreg: $0)."
  ${EndIf}

  WriteUninstaller "$INSTDIR\uninstall.exe"
  SetRegView 64
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Korveld KV-3320"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "1.0.0"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Korveld Instruments"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  ; Without a configuration file there is no registration to take back.
  Call un.FrameworkRoot
  ${If} ${FileExists} "$R0\WINNT\KORVELD\durivor.ini"
    nsExec::ExecToLog '"$INSTDIR\instreg.exe" --root "$R0" --unregister "$INSTDIR\instr.ini"'
    Pop $0
    ${If} $0 == "3"
      DetailPrint "A registration of the model is left: another product's, or a newer one."
    ${ElseIf} $0 != "0"
      !insertmacro EXIT_CODE_OF_INSTREG
      Abort "The registration could not be taken back (instreg: $0)."
    ${EndIf}
  ${EndIf}
  Delete "$INSTDIR\instreg.exe"
  Delete "$INSTDIR\instr.ini"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  RMDir "$INSTDIR\.."
  SetRegView 64
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
