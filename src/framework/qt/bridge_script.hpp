#pragma once
// The script put into every page of the page origin at document creation, in
// the main world: Qt's qwebchannel.js (read from Qt's resources, so no file
// outside the page table is ever requested) and the small object
// window.__QUILLANE_IPC__ on top of it (docs/architecture.md, "The page
// bridge"). The page's policy does not apply to injected scripts.

#include <QString>

namespace quillane::framework::qt {

// Empty when Qt's qwebchannel.js resource is missing.
QString bridge_script_source();

}  // namespace quillane::framework::qt
