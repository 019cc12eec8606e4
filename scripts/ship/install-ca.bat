@echo off
rem Installs the Harrowbay CA beside this script into the current users Trusted Root
rem Certification Authorities. No administrator rights needed. Safe to run again.
rem Labels rather than ( ) blocks: a path such as "C:\Program Files (x86)" would end a block.
setlocal
chcp 65001 >nul
set "CERT=%~dp0certs\harrowbay-ca.pem"
if not exist "%CERT%" goto missing
echo 将把 Harrowbay CA 证书安装到当前用户的"受信任的根证书颁发机构":
echo   %CERT%
echo 安装后本机程序会信任 Harrowbay 签发的 HTTPS 证书。
set "ANSWER="
set /p "ANSWER=输入 Y 确认安装: "
if /i not "%ANSWER%"=="Y" goto cancelled
certutil -user -addstore Root "%CERT%"
if errorlevel 1 goto failed
echo 已安装（已安装过的证书保持不变）。卸载请运行 uninstall-ca.bat
pause
exit /b 0

:missing
echo 未找到证书: %CERT%
echo 请先运行一次 harrowbay.exe 以生成 CA 证书。
pause
exit /b 1

:cancelled
echo 已取消，未做任何更改。
pause
exit /b 1

:failed
echo 安装失败，证书未安装。
pause
exit /b 1
