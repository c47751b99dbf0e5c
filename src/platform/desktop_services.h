// Small services of the desktop: opening links and files with the user's default program
// (xdg-open), showing a file in the file manager, the machine id and the OS version.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vesk {

// Opens an http, https or mailto link, or an existing folder or file that is not a program
// (no execute bit, not a .desktop launcher), with the user's default handler. Anything else is
// refused: the page and outside text must never be able to start a program this way.
Result<void> openExternal(const std::string& target);
// Why openExternal would refuse the target; empty when it is allowed.
std::string openExternalRefusal(const std::string& target);

// Hands vesk://db/conn?id=<id> or vesk://db/file?path=<path> (the value query-escaped) to the
// system, which passes it to the running Vesk window (or starts one). openExternal refuses
// vesk: links; this takes nothing else.
enum class dbLinkKind { conn, file };
Result<void> openDatabaseLink(dbLinkKind kind, const std::string& value);

// Opens a file-manager window on the folder holding path with the item selected
// (org.freedesktop.FileManager1.ShowItems on the session bus).
Result<void> revealPath(const std::string& path);
// The file:// address of an absolute path, every byte but unreserved ones and '/' escaped.
std::string fileURI(std::string_view absPath);

// The machine id: a version-4 UUID in upper case, HMAC-SHA256 keyed by the machine key over
// the application identifier, so the raw machine key never leaves the machine.
Result<std::string> hardwareUUID();
std::string appSpecificID(std::string_view machineKey, std::string_view appID);
// "Linux <major>.<minor>.<patch>" of the running kernel.
std::string osVersion();

} // namespace vesk
