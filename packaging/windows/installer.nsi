; The worker's Windows setup: a per-user install (no administrator rights)
; into %LOCALAPPDATA%\Programs\ZENT GPU Worker, a Start-menu entry, the
; uninstaller registered under HKCU, and the worker started at the end.
; The uninstaller stops a running worker, removes the sign-in Run value and
; the program, and keeps the user's data: worker.key (in %APPDATA%\ZENT\
; gpu-share), and config.yaml, logs and the work folder, which a first start
; writes beside the program because this folder is the user's own.
;
;   makensis -DVERSION=1.2.5 -DWORKER_EXE=path\zent-gpu-worker.exe
;            -DOUTFILE=zent-gpu-worker-setup-1.2.5.exe [-DSIGN=command] installer.nsi
;
; Run with /NOSTART, the setup leaves the worker stopped: the worker's own
; update runs it that way (/S /NOSTART /D=<the worker's folder>) from the
; previous version, which starts the new one itself and watches its start.
;
; SIGN, when given, is a command that signs the file named after it in place
; (Authenticode); it signs the uninstaller before it is packed and the setup
; once it is written. WORKER_EXE is signed already by then.

Unicode true
; A 64-bit setup for a 64-bit program; it also runs where only 64-bit
; Windows programs can (wine64).
Target amd64-unicode
RequestExecutionLevel user
SetCompressor /SOLID lzma
ManifestDPIAware true

!include LogicLib.nsh
!include FileFunc.nsh

!ifndef VERSION | WORKER_EXE | OUTFILE
  !error "define VERSION, WORKER_EXE and OUTFILE"
!endif

!ifdef SIGN
  !uninstfinalize `${SIGN} "%1"` = 0
  !finalize `${SIGN} "%1"` = 0
!endif

!define PRODUCT "ZENT GPU Worker"
!define EXE "zent-gpu-worker.exe"
!define UNINSTALLER "uninstall.exe"
; The copy of the previous version an update of the worker keeps beside it.
!define PREVIOUS_EXE "zent-gpu-worker.previous.exe"
!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT}"
; The sign-in entry the worker itself writes when its autostart setting is on.
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define RUN_VALUE "ZENT GPU Worker"
; The worker's single-instance mutex: this name, "-" and the user's SID.
!define MUTEX_BASE "Local\ZENT-GPU-Worker"
; The class of the worker's hidden tray window; WM_CLOSE to it runs the
; worker's ordered shutdown.
!define TRAY_CLASS "ZENTGPUWorkerTray"
; The system's own taskkill: a bare name would be looked up in the setup's
; folder first, which is Downloads or a temporary folder. Only ever given a
; process id: a stop by image name would reach other users' workers.
!define TASKKILL "$SYSDIR\taskkill.exe"
; SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION: enough to wait for a
; process and to read its token.
!define PROCESS_WAIT_ACCESS 0x00101000
; How long a running worker gets to stop by itself before it is ended: the
; miner's 10 s and the services' 10 s, with room to spare.
!define STOP_WAIT_MS 30000

Name "${PRODUCT}"
Caption "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
InstallDirRegKey HKCU "${UNINST_KEY}" "InstallLocation"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "${PRODUCT} setup"
VIAddVersionKey "LegalCopyright" ""

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

; The worker's mutex name for the user running this program, as the worker
; builds it: the base, then "-" and the SID's text form; the base alone when
; the SID cannot be read. Result in $R9.
!macro WorkerMutexName un
Function ${un}WorkerMutexName
  Push $0
  Push $1
  Push $2
  Push $3
  Push $4
  Push $5
  StrCpy $R9 "${MUTEX_BASE}"
  ; -1 is the current process's own handle; 8 is TOKEN_QUERY.
  System::Call 'advapi32::OpenProcessToken(p -1, i 8, *p .r0) i .r1'
  ${If} $1 != 0
    ; TokenUser (1): first the size, then the record, which begins with the
    ; pointer to the user's SID.
    System::Call 'advapi32::GetTokenInformation(p r0, i 1, p 0, i 0, *i .r2)'
    System::Alloc $2
    Pop $3
    System::Call 'advapi32::GetTokenInformation(p r0, i 1, p r3, i r2, *i .r2) i .r1'
    ${If} $1 != 0
      System::Call '*$3(p .r4)'
      System::Call 'advapi32::ConvertSidToStringSidW(p r4, *p .r5) i .r1'
      ${If} $1 != 0
        System::Call 'kernel32::lstrcpynW(w .r4, p r5, i ${NSIS_MAX_STRLEN})'
        System::Call 'kernel32::LocalFree(p r5)'
        ; A SID's text holds none of the characters the worker strips.
        StrCpy $R9 "${MUTEX_BASE}-$4"
      ${EndIf}
    ${EndIf}
    System::Free $3
    System::Call 'kernel32::CloseHandle(p r0)'
  ${EndIf}
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd
!macroend
!insertmacro WorkerMutexName ""
!insertmacro WorkerMutexName "un."

; Whether a worker of this user runs: its mutex exists. $R8 = 1 or 0.
!macro WorkerRunning un
Function ${un}WorkerRunning
  Push $0
  Call ${un}WorkerMutexName
  ; 0x00100000 is SYNCHRONIZE, the least access that opens it.
  System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w R9) p .r0'
  ${If} $0 != 0
    System::Call 'kernel32::CloseHandle(p r0)'
    StrCpy $R8 1
  ${Else}
    StrCpy $R8 0
  ${EndIf}
  Pop $0
FunctionEnd
!macroend
!insertmacro WorkerRunning ""
!insertmacro WorkerRunning "un."

; Waits up to $R7 ms for the worker's mutex to go. $R8 = 1 while it runs.
!macro WaitWorkerGone un
Function ${un}WaitWorkerGone
  Push $0
  StrCpy $0 0
  ${Do}
    Call ${un}WorkerRunning
    ${If} $R8 == 0
    ${OrIf} $0 >= $R7
      ${Break}
    ${EndIf}
    Sleep 250
    IntOp $0 $0 + 250
  ${Loop}
  Pop $0
FunctionEnd
!macroend
!insertmacro WaitWorkerGone ""
!insertmacro WaitWorkerGone "un."

; The running worker's process, opened so that the setup can wait for its
; end: its mutex goes before the process has ended and let go of its program
; file. The worker publishes its process id beside its mutex (the section
; "<mutex>-pid"); a worker of an older version is found by its tray window.
; $R6 = the process handle and $R5 = its id, or 0 and 0.
!macro WorkerProcess un
Function ${un}WorkerProcess
  Push $0
  Push $1
  StrCpy $R5 0
  StrCpy $R6 0
  Call ${un}WorkerMutexName
  ; 4 is FILE_MAP_READ.
  System::Call 'kernel32::OpenFileMappingW(i 4, i 0, w "$R9-pid") p .r0'
  ${If} $0 != 0
    System::Call 'kernel32::MapViewOfFile(p r0, i 4, i 0, i 0, p 4) p .r1'
    ${If} $1 != 0
      System::Call '*$1(i .R5)'
      System::Call 'kernel32::UnmapViewOfFile(p r1)'
    ${EndIf}
    System::Call 'kernel32::CloseHandle(p r0)'
  ${EndIf}
  ${If} $R5 == 0
    FindWindow $0 "${TRAY_CLASS}"
    ${If} $0 != 0
      System::Call 'user32::GetWindowThreadProcessId(p r0, *i .R5)'
    ${EndIf}
  ${EndIf}
  ${If} $R5 != 0
    System::Call 'kernel32::OpenProcess(i ${PROCESS_WAIT_ACCESS}, i 0, i R5) p .R6'
  ${EndIf}
  Pop $1
  Pop $0
FunctionEnd
!macroend
!insertmacro WorkerProcess ""
!insertmacro WorkerProcess "un."

; Ends the worker by force, by its process id; with none known nothing is
; ended (a stop by name would reach every user's workers). Waits up to 10 s
; for the mutex to go. $R8 = 1 while it runs.
!macro KillWorker un
Function ${un}KillWorker
  Push $0
  ${If} $R5 != 0
    DetailPrint "The worker did not stop by itself; ending it"
    nsExec::Exec '"${TASKKILL}" /F /PID $R5'
    Pop $0
  ${EndIf}
  StrCpy $R7 10000
  Call ${un}WaitWorkerGone
  Pop $0
FunctionEnd
!macroend
!insertmacro KillWorker ""
!insertmacro KillWorker "un."

; The tray window of the worker $R5 (the first of the class when no id is
; known: a worker of a version that published none). $0 = the window or 0.
!macro WorkerWindow un
Function ${un}WorkerWindow
  Push $1
  StrCpy $0 0
  ${Do}
    System::Call 'user32::FindWindowExW(p 0, p r0, w "${TRAY_CLASS}", p 0) p .r0'
    ${If} $0 == 0
    ${OrIf} $R5 == 0
      ${Break}
    ${EndIf}
    System::Call 'user32::GetWindowThreadProcessId(p r0, *i .r1)'
    ${If} $1 == $R5
      ${Break}
    ${EndIf}
  ${Loop}
  Pop $1
FunctionEnd
!macroend
!insertmacro WorkerWindow ""
!insertmacro WorkerWindow "un."

; Stops every worker of this user, the plain one and each card's: the new
; program, copied into the setup's own temporary folder, finds them through
; the records they publish (each checked to be still that worker, so a
; reused process id never leads anywhere) and stops each the way its Quit
; does, ending one only after its grace. $0 = its exit code: 0 when none
; runs, 1 when one could not be stopped; anything else says the program
; could not look (a release whose program does not start at all, which the
; update's trial then rolls back), and the stop by the mutex below still
; runs.
!macro StopPublishedWorkers un
Function ${un}StopPublishedWorkers
  DetailPrint "Stopping every worker of this user"
  nsExec::ExecToLog '"$PLUGINSDIR\${EXE}" -stop-workers'
  Pop $0
FunctionEnd
!macroend
!insertmacro StopPublishedWorkers ""
!insertmacro StopPublishedWorkers "un."

; Stops a running worker of this user that published no record (an older
; version): asks its tray window to close (the worker's own ordered
; shutdown, which also ends its children), and ends it by its process id
; only when it did not stop in time. Fails the setup when
; the worker still runs, since its files cannot be replaced or removed.
; The worker takes its mutex at its first moment but opens the tray window
; only after its configuration, key and schedule are ready: a setup run in
; between keeps looking for the window while it waits, so that worker too
; gets its ordered shutdown.
!macro StopWorker un
Function ${un}StopWorker
  Push $0
  Push $1
  Push $2
  Call ${un}WorkerRunning
  ${If} $R8 == 1
    DetailPrint "Stopping the running worker"
    Call ${un}WorkerProcess
    StrCpy $1 0 ; ms waited
    StrCpy $2 0 ; nonzero once WM_CLOSE is posted
    ${Do}
      ${If} $2 == 0
        Call ${un}WorkerWindow
        ${If} $0 != 0
          System::Call 'user32::PostMessageW(p r0, i 16, p 0, p 0) i .r2'
          ${If} $R6 == 0
            Call ${un}WorkerProcess
          ${EndIf}
        ${EndIf}
      ${EndIf}
      Call ${un}WorkerRunning
      ${If} $R8 == 0
      ${OrIf} $1 >= ${STOP_WAIT_MS}
        ${Break}
      ${EndIf}
      Sleep 250
      IntOp $1 $1 + 250
    ${Loop}
    ${If} $R8 == 1
      Call ${un}KillWorker
    ${EndIf}
    ; The mutex is gone; the process may still be ending, its program file
    ; still in use. 0 is WAIT_OBJECT_0.
    ${If} $R8 == 0
    ${AndIf} $R6 != 0
      System::Call 'kernel32::WaitForSingleObject(p R6, i 10000) i .r0'
      ${If} $0 != 0
        Call ${un}KillWorker
        System::Call 'kernel32::WaitForSingleObject(p R6, i 10000) i .r0'
        ${If} $0 != 0
          StrCpy $R8 1
        ${EndIf}
      ${EndIf}
    ${EndIf}
    ${If} $R6 != 0
      System::Call 'kernel32::CloseHandle(p R6)'
    ${EndIf}
    ${If} $R8 == 1
      Pop $2
      Pop $1
      Pop $0
      Abort "The ZENT GPU Worker is still running; quit it from its tray icon and try again."
    ${EndIf}
  ${EndIf}
  Pop $2
  Pop $1
  Pop $0
FunctionEnd
!macroend
!insertmacro StopWorker ""
!insertmacro StopWorker "un."

; Whether this setup runs with an administrator's full rights (started with
; "Run as administrator", or from an elevated program). $R4 = 1 or 0.
Function SetupElevated
  Push $0
  Push $1
  Push $2
  StrCpy $R4 0
  ; -1 is the current process's own handle; 8 is TOKEN_QUERY.
  System::Call 'advapi32::OpenProcessToken(p -1, i 8, *p .r0) i .r1'
  ${If} $1 != 0
    ; TokenElevation (20): one DWORD, TokenIsElevated.
    System::Call 'advapi32::GetTokenInformation(p r0, i 20, *i .r2, i 4, *i .r1) i .r1'
    ${If} $1 != 0
    ${AndIf} $2 != 0
      StrCpy $R4 1
    ${EndIf}
    System::Call 'kernel32::CloseHandle(p r0)'
  ${EndIf}
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; Starts the worker from its folder as the user whose desktop this is. An
; elevated setup's rights would pass on to a worker it started itself: the
; worker would write its files as the administrator and run out of reach of
; the user's own programs. The shell's process (Explorer) carries the
; signed-in user's ordinary rights, and the worker starts with a copy of its
; token. With no shell (no desktop session) there is no other user to start
; it as. When the copy cannot be made the worker is not started elevated:
; the Start-menu entry starts it.
Function StartWorker
  Push $0
  Push $1
  Push $2
  Push $3
  Push $4
  Push $5
  Push $6
  Call SetupElevated
  System::Call 'user32::GetShellWindow() p .r0'
  ${If} $R4 == 0
  ${OrIf} $0 == 0
    Exec '"$INSTDIR\${EXE}"'
  ${Else}
    StrCpy $5 0 ; nonzero once started
    System::Call 'user32::GetWindowThreadProcessId(p r0, *i .r1)'
    ; 0x1000 is PROCESS_QUERY_LIMITED_INFORMATION.
    System::Call 'kernel32::OpenProcess(i 0x1000, i 0, i r1) p .r1'
    ${If} $1 != 0
      ; 2 is TOKEN_DUPLICATE.
      System::Call 'advapi32::OpenProcessToken(p r1, i 2, *p .r2) i .r3'
      ${If} $3 != 0
        ; A primary token (1) at impersonation level (2) with
        ; TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY |
        ; TOKEN_ADJUST_DEFAULT | TOKEN_ADJUST_SESSIONID.
        System::Call 'advapi32::DuplicateTokenEx(p r2, i 0x18B, p 0, i 2, i 1, *p .r3) i .r4'
        ${If} $4 != 0
          ; STARTUPINFOW (104 bytes, its size first) and PROCESS_INFORMATION
          ; (24 bytes); System::Alloc hands out zeroed memory.
          System::Alloc 104
          Pop $6
          System::Call '*$6(i 104)'
          System::Alloc 24
          Pop $4
          System::Call 'advapi32::CreateProcessWithTokenW(p r3, i 0, w "$INSTDIR\${EXE}", w "$\"$INSTDIR\${EXE}$\"", i 0, p 0, w "$INSTDIR", p r6, p r4) i .r5'
          System::Free $6
          ${If} $5 != 0
            System::Call '*$4(p .r0, p .r6)'
            System::Call 'kernel32::CloseHandle(p r0)'
            System::Call 'kernel32::CloseHandle(p r6)'
          ${EndIf}
          System::Free $4
          System::Call 'kernel32::CloseHandle(p r3)'
        ${EndIf}
        System::Call 'kernel32::CloseHandle(p r2)'
      ${EndIf}
      System::Call 'kernel32::CloseHandle(p r1)'
    ${EndIf}
    ${If} $5 == 0
      DetailPrint "The worker could not be started as the signed-in user; start it from the Start menu"
    ${EndIf}
  ${EndIf}
  Pop $6
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

Section "Install"
  SetShellVarContext current
  ; An update replaces the program, which no worker may be running.
  InitPluginsDir
  File "/oname=$PLUGINSDIR\${EXE}" "${WORKER_EXE}"
  Call StopPublishedWorkers
  ${If} $0 == 1
    Abort "A ZENT GPU Worker is still running; quit it from its tray icon and try again."
  ${ElseIf} $0 != 0
    DetailPrint "The new program could not look for running workers ($0)"
  ${EndIf}
  Call StopWorker
  SetOutPath "$INSTDIR"
  File "/oname=${EXE}" "${WORKER_EXE}"
  ; The console companion, built and stripped beside the worker's payload.
  !searchreplace COMPANION_EXE "${WORKER_EXE}" ".exe" ".com"
  File "/oname=zent-gpu-worker.com" "${COMPANION_EXE}"
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\${EXE}" "" "$INSTDIR\${EXE}" 0

  WriteRegStr HKCU "${UNINST_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\${EXE}"
  WriteRegStr HKCU "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINST_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKCU "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKCU "${UNINST_KEY}" "EstimatedSize" "$0"

  ; Started from its own folder, as the Start-menu entry starts it; unless
  ; the update that runs this setup starts it itself.
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/NOSTART" $1
  ${If} ${Errors}
    DetailPrint "Starting the worker"
    Call StartWorker
  ${Else}
    DetailPrint "Not starting the worker: the update that runs this setup starts it"
  ${EndIf}
SectionEnd

Section "Uninstall"
  SetShellVarContext current
  ; The installed program stops its workers from a copy, so that it is not
  ; itself in use when it is removed.
  InitPluginsDir
  ${If} ${FileExists} "$INSTDIR\${EXE}"
    CopyFiles /SILENT "$INSTDIR\${EXE}" "$PLUGINSDIR\${EXE}"
    Call un.StopPublishedWorkers
    ${If} $0 == 1
      Abort "A ZENT GPU Worker is still running; quit it from its tray icon and try again."
    ${ElseIf} $0 != 0
      DetailPrint "The program could not look for running workers ($0)"
    ${EndIf}
  ${EndIf}
  Call un.StopWorker
  DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  Delete "$INSTDIR\${EXE}"
  Delete "$INSTDIR\zent-gpu-worker.com"
  Delete "$INSTDIR\${PREVIOUS_EXE}"
  ; The lock the worker's own updates take beside the program.
  Delete "$INSTDIR\${EXE}.update.lock"
  Delete "$INSTDIR\${EXE}.update.json"
  Delete "$INSTDIR\${UNINSTALLER}"
  ; Removed only when empty: config.yaml, the logs and the work folder stay.
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINST_KEY}"
SectionEnd
