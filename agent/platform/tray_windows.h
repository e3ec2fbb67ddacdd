// What of the notification-area facility other Windows code (and its tests) may rely on: the
// class of its hidden window and the message the shell sends that window for the icon.
#pragma once

#include <windows.h>

inline constexpr const wchar_t* trayWindowClass = L"CorvaneRemoteTray";
// The icon's callback message, classic form: lParam is the mouse message (WM_LBUTTONUP ...).
inline constexpr UINT trayCallbackMessage = WM_APP + 1;
