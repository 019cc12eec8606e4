@echo off
rem Removes every Harrowbay CA from the current users Trusted Root Certification Authorities.
rem No administrator rights needed. Safe to run again.
setlocal
chcp 65001 >nul
certutil -user -verifystore Root "Harrowbay CA" >nul 2>&1
if errorlevel 1 goto absent
echo 将从当前用户的"受信任的根证书颁发机构"中删除 Harrowbay CA 证书。
set "ANSWER="
set /p "ANSWER=输入 Y 确认卸载: "
if /i not "%ANSWER%"=="Y" goto cancelled
certutil -user -delstore Root "Harrowbay CA"
if errorlevel 1 goto failed
echo 已卸载。
pause
exit /b 0

:absent
echo 当前用户的受信任根证书中没有 Harrowbay CA，无需卸载。
pause
exit /b 0

:cancelled
echo 已取消，未做任何更改。
pause
exit /b 1

:failed
echo 卸载失败。
pause
exit /b 1
