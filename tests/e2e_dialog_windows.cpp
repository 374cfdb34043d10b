// The launcher's dialogs on Windows, read from its real windows: the message box of its
// process (class #32770), its caption, text and buttons, and the icon it shows, matched pixel
// for pixel against the system's own; dismissed through its OK button.
#include <utility>

#include "e2e_harness_windows.h"
#include "windows_of_class.h"

namespace quenmark::e2e {

using namespace windows;

namespace {

// The ids of the dialog's buttons, as labelled.
std::vector<std::string> buttonsOf(HWND dialog) {
  std::vector<int> ids;
  EnumChildWindows(
      dialog,
      [](HWND h, LPARAM param) -> BOOL {
        wchar_t name[64] = {};
        GetClassNameW(h, name, 64);
        if (std::wcscmp(name, L"Button") == 0) {
          reinterpret_cast<std::vector<int>*>(param)->push_back(GetDlgCtrlID(h));
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&ids));
  std::vector<std::string> out;
  for (int id : ids) {
    out.push_back(id == IDOK       ? "OK"
                  : id == IDCANCEL ? "Cancel"
                  : id == IDYES    ? "Yes"
                  : id == IDNO     ? "No"
                                   : "button " + std::to_string(id));
  }
  return out;
}

// The pixels of a rectangle of the source, or of a drawing of the same size.
std::vector<COLORREF> pixels(HDC source, const RECT& r, HICON drawn = nullptr) {
  const int w = r.right - r.left, h = r.bottom - r.top;
  const HDC memory = CreateCompatibleDC(source);
  const HBITMAP bitmap = CreateCompatibleBitmap(source, w, h);
  const HGDIOBJ old = SelectObject(memory, bitmap);
  BitBlt(memory, 0, 0, w, h, source, r.left, r.top, SRCCOPY);
  if (drawn != nullptr) {
    // On the background the source shows at the corner, as the dialog draws it.
    const HBRUSH background = CreateSolidBrush(GetPixel(memory, 0, 0));
    const RECT all{0, 0, w, h};
    FillRect(memory, &all, background);
    DeleteObject(background);
    DrawIconEx(memory, 0, 0, drawn, w, h, 0, nullptr, DI_NORMAL);
  }
  std::vector<COLORREF> out;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) out.push_back(GetPixel(memory, x, y));
  SelectObject(memory, old);
  DeleteObject(bitmap);
  DeleteDC(memory);
  return out;
}

#ifndef PW_RENDERFULLCONTENT
#define PW_RENDERFULLCONTENT 0x00000002
#endif

// Which of the system's message-box icons the pixels of the rectangle show: the one whose
// drawing matches them pixel for pixel ("none" when none does).
std::string iconIn(HDC source, const RECT& r) {
  const std::vector<COLORREF> shown = pixels(source, r);
  const auto id = [](LPCSTR resource) {
    return MAKEINTRESOURCEW(static_cast<WORD>(reinterpret_cast<ULONG_PTR>(resource)));
  };
  for (const auto& [name, icon] :
       {std::pair{"error", id(IDI_ERROR)}, std::pair{"warning", id(IDI_WARNING)},
        std::pair{"information", id(IDI_INFORMATION)}, std::pair{"question", id(IDI_QUESTION)}}) {
    if (pixels(source, r, LoadIconW(nullptr, icon)) == shown) return name;
  }
  return "none";
}

// The icon the dialog shows, read from its icon control's pixels: another process's icon
// handle cannot be read, its pixels can. First as the dialog draws itself (PrintWindow),
// whatever covers it on the screen, as a console window may on a CI runner; then off the
// screen, since Wine's PrintWindow draws nothing of another process's window (all black).
std::string iconOf(HWND dialog) {
  HWND control = nullptr;
  EnumChildWindows(
      dialog,
      [](HWND h, LPARAM param) -> BOOL {
        wchar_t name[64] = {};
        GetClassNameW(h, name, 64);
        if (std::wcscmp(name, L"Static") == 0 &&
            (GetWindowLongW(h, GWL_STYLE) & SS_TYPEMASK) == SS_ICON) {
          *reinterpret_cast<HWND*>(param) = h;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&control));
  if (control == nullptr) return "none";
  RECT window, icon;
  GetWindowRect(dialog, &window);
  GetWindowRect(control, &icon);
  const HDC screen = GetDC(nullptr);
  const HDC drawing = CreateCompatibleDC(screen);
  const HBITMAP bitmap =
      CreateCompatibleBitmap(screen, window.right - window.left, window.bottom - window.top);
  const HGDIOBJ old = SelectObject(drawing, bitmap);
  std::string found = "none";
  if (PrintWindow(dialog, drawing, PW_RENDERFULLCONTENT)) {
    found = iconIn(drawing, RECT{icon.left - window.left, icon.top - window.top,
                                 icon.right - window.left, icon.bottom - window.top});
  }
  if (found == "none") found = iconIn(screen, icon);
  SelectObject(drawing, old);
  DeleteObject(bitmap);
  DeleteDC(drawing);
  ReleaseDC(nullptr, screen);
  return found;
}

}  // namespace

std::optional<Dialog> InstalledLauncher::dialogOf(const Process& of) const {
  if (!of.valid()) return std::nullopt;
  for (HWND h : testing::windowsOfClass(static_cast<DWORD>(of.pid()), L"#32770")) {
    if (!IsWindowVisible(h)) continue;
    wchar_t buffer[1024] = {};
    GetWindowTextW(h, buffer, 1024);
    Dialog d{reinterpret_cast<std::intptr_t>(h), wtf8(buffer), {}, "none", buttonsOf(h), {}};
    buffer[0] = L'\0';
    GetDlgItemTextW(h, 0xFFFF, buffer, 1024);  // the message box's static text
    d.text = wtf8(buffer);
    // The icon may be drawn a little after the window shows.
    waitFor([&] { return (d.icon = iconOf(h)) != "none"; }, 3s);
    return d;
  }
  return std::nullopt;
}

bool InstalledLauncher::shown(const Dialog& dialog) const {
  return IsWindow(reinterpret_cast<HWND>(dialog.id));
}

void InstalledLauncher::dismiss(const Dialog& dialog) {
  PostMessageW(reinterpret_cast<HWND>(dialog.id), WM_COMMAND, IDOK, 0);
}

bool InstalledLauncher::anyDialog() const {
  for (const Process* p : {&firstLauncher, &secondLauncher}) {
    if (p->valid() && !testing::windowsOfClass(static_cast<DWORD>(p->pid()), L"#32770").empty())
      return true;
  }
  return false;
}

}  // namespace quenmark::e2e
