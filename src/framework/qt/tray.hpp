#pragma once
// A tray icon on QSystemTrayIcon: StatusNotifierItem when the session bus has
// a watcher, else an XEmbed icon in the system-tray selection's owner.
//
// What Qt reports is one activation per click, not the button's press and
// release: a left click (on XEmbed at the press, on StatusNotifierItem when
// the host sends Activate) arrives as Click/Left/Up, the right and middle
// buttons likewise, a left double click as DoubleClick. Button-down events
// and the pointer's Enter/Move/Leave cannot be had from QSystemTrayIcon and
// are never delivered. A template icon is marked as a mask, which only some
// hosts use; the image itself is already monochrome.

#include <QObject>

#include <memory>

#include "framework/shell.hpp"

class QMenu;
class QSystemTrayIcon;

namespace quillane::framework::qt {

class TrayIcon : public QObject {
    Q_OBJECT
public:
    // Fails on an image whose size does not match its bytes.
    static Result<std::unique_ptr<TrayIcon>> create(TrayConfig config);
    ~TrayIcon() override;

    QSystemTrayIcon* icon() const { return icon_; }
    QMenu* menu() const { return menu_.get(); }

private:
    explicit TrayIcon(TrayConfig config);

    TrayConfig config_;
    std::unique_ptr<QMenu> menu_;
    QSystemTrayIcon* icon_ = nullptr;
};

}  // namespace quillane::framework::qt
