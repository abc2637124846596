#include "framework/qt/bridge_script.hpp"

#include <QFile>

namespace quillane::framework::qt {

namespace {

// The page posts JSON texts; native messages arrive on the bridge object's
// "message" signal. Both directions queue until the other end is ready: posts
// until the channel has connected, messages until the page sets onmessage.
constexpr const char* ipc_source = R"JS(
(function () {
  'use strict';
  if (window.__QUILLANE_IPC__) return;
  var bridge = null, outbox = [], inbox = [], handler = null;
  function deliver(text) {
    if (handler) { try { handler(text); } catch (e) { console.error(e); } }
    else inbox.push(text);
  }
  var ipc = {
    post: function (text) {
      text = String(text);
      if (bridge) bridge.post(text); else outbox.push(text);
    }
  };
  Object.defineProperty(ipc, 'onmessage', {
    get: function () { return handler; },
    set: function (f) {
      handler = typeof f === 'function' ? f : null;
      while (handler && inbox.length) deliver(inbox.shift());
    }
  });
  Object.defineProperty(window, '__QUILLANE_IPC__', { value: Object.freeze(ipc), writable: false, configurable: false });
  new QWebChannel(qt.webChannelTransport, function (channel) {
    bridge = channel.objects.bridge;
    bridge.message.connect(deliver);
    while (outbox.length) bridge.post(outbox.shift());
  });
})();
)JS";

}  // namespace

QString bridge_script_source() {
    QFile file(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll()) + QString::fromUtf8(ipc_source);
}

}  // namespace quillane::framework::qt
