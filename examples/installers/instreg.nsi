; An NSIS installer that ships instreg.exe with the instrument's
; description, instr.ini, and registers the model when it installs. Put
; the two files beside this script and build it with
;   makensis instreg.nsi
; A silent install is  kv3320-driver.exe /S  (add /D=C:\folder, last, to choose
; the folder); its exit status is instreg's when the registration fails.

; A 64-bit installer: one built for the default x86 target runs only where
; 32-bit programs do, and a silent one gives no sign when it cannot.
Target amd64-unicode
Name "Korveld KV-3320"
OutFile "kv3320-driver.exe"
InstallDir "$PROGRAMFILES64\Korveld\KV3320"
; durivor.ini lives below the framework's folder, which only
; administrators may write.
RequestExecutionLevel admin
ShowInstDetails show

Page directory
Page instfiles

Section
  SetOutPath "$INSTDIR"
  File "instreg.exe"
  File "instr.ini"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; instreg reads VXIPNPPATH, the framework's folder, from the
  ; installer's environment, which the framework's installation set for
  ; the system. It prints one line on failure and exits with a status
  ; other than 0: the installation fails with that status and says why.
  ExecWait '"$INSTDIR\instreg.exe" "$INSTDIR\instr.ini"' $0
  StrCmp $0 "0" registered
    DetailPrint "instreg failed with status $0; see instreg.txt"
    SetErrorLevel $0
    Abort "The instrument could not be registered (status $0)."
  registered:
SectionEnd

; The model keeps its slot in durivor.ini after an uninstall: instreg
; cannot remove one, and installing again takes the same slot.
Section "Uninstall"
  Delete "$INSTDIR\instreg.exe"
  Delete "$INSTDIR\instr.ini"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
SectionEnd
