@echo off
rem wlctrace's scheduled task (wlctrace-task.xml): starts wlctrace in this folder, its lines
rem appended to wlctrace.log, and starts it again 30 seconds after it ends, unless it ended with
rem exit code 2 (an option, a password source or a credential it cannot use: starting it again
rem would not help). Task Scheduler's own restart covers a task that fails to start, not the exit
rem code of a program that has run.
setlocal
cd /d "%~dp0"
set WLCTRACE="C:\Tools\wlctrace\wlctrace.exe"
:again
%WLCTRACE% --wlc 10.0.0.5 --mac 1c2f.a261.d2d6 --file trace.txt --monitor-time 300 ^
  --credential wlctrace-wlc1 --timestamps >> wlctrace.log 2>&1
if %ERRORLEVEL% EQU 2 exit /b 2
echo %DATE% %TIME% wlctrace ended with exit code %ERRORLEVEL%; starting it again in 30 seconds>> wlctrace.log
rem 30 seconds: timeout.exe needs a console, which a task has not.
ping -n 31 127.0.0.1 >nul
goto again
