#pragma once
// The script put into every page of the page origin at document creation, in
// the main world: Qt's qwebchannel.js (read from Qt's resources, so no file
// outside the page table is ever requested) and the small object
// window.__QUILLANE_IPC__ on top of it (docs/architecture.md, "The page
// bridge"). The page's policy does not apply to injected scripts.

#include <QString>
#include <QUrl>

namespace quillane::framework::qt {

// For pages of page_origin (scheme, host and port): a document of any other
// origin does not get window.__QUILLANE_IPC__ (and the native side refuses the
// program's commands to it anyway). Empty when Qt's qwebchannel.js resource
// is missing.
QString bridge_script_source(const QUrl& page_origin);

}  // namespace quillane::framework::qt
