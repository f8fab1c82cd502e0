#pragma once
// What the chat view asks of the Windows desktop, as web_rules.hpp decides:
// the user's default programs (ShellExecuteW), the clipboard, the questions
// asked before a link leaves Tor or starts the mail program, and the save
// dialog of a download. The backend never decides here; it only carries out.
//
// Loop thread. The questions and the save dialog are modal: they run a
// message loop of their own, so call them from a posted task, never inside
// an engine's call.

#include "shell/web_rules.hpp"

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>

namespace qm::shell::win32 {

// Hands an address (http, https, mailto) to the program the user chose for it.
void open_with_default_program(const std::string& url);

// Puts text on the clipboard, owned by `owner`.
void copy_to_clipboard(HWND owner, const std::string& text);

// "This link opens in your browser, outside Tor.", with "Copy link", "Open
// anyway" and "Cancel" (the default); the link is shown below the question.
OutsideAnswer ask_outside_tor(HWND owner, const std::string& url);

// The mail question (mail_question) with "Open" and "Cancel" (the default).
enum class MailAnswer { open, cancel };
MailAnswer ask_mail(HWND owner, const std::string& url);

// The user's Downloads folder; nullopt when the system has none.
std::optional<std::filesystem::path> downloads_folder();

// The save dialog for a download: starts in `folder` with `name`, titled
// `title`, asks before replacing a file. The chosen path, or nullopt for a
// cancel.
std::optional<std::filesystem::path> ask_save_path(HWND owner,
                                                   const std::optional<std::filesystem::path>& folder,
                                                   const std::string& name, const std::string& title);

} // namespace qm::shell::win32
